# Sourced by the scripts once scripts/bootstrap has run: PY is the Python to build and
# test with ($PYTHON, else python3), and the folder where its pip puts programs comes
# first on PATH, so that cmake, ctest and ninja are the ones installed for that Python
# (requirements/tools.txt), also from a venv that is not activated.
PY=${PYTHON:-python3}
PATH="$("$PY" -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$PATH"
export PATH
