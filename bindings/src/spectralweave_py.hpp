// What other submodules use of the _spectralweave bindings.
#pragma once

#include "shell.hpp"

#include <optional>

#include "spectralweave/opticalweaver.hpp"

namespace corlith::py {

// The store of an OpticalWeaver (or subclass) object; nothing for any other object.
std::optional<spectralweave::WeaverHandle> borrow_optical_weaver(PyObject* obj);

}  // namespace corlith::py
