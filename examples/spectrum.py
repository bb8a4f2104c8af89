"""What the corlith native engine offers: its submodules and their public names."""
import corlith._corlith as cc

print(f"corlith._corlith ({cc.build_profile()} build)")
for name in cc.__all__:
    obj = getattr(cc, name)
    names = getattr(obj, "__all__", None)
    if names is None:
        continue
    print(f"  {name}: {len(names)} names")
    for n in names:
        print(f"    {n}")
