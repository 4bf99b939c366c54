"""The independent XTypes serializers the tests write payloads with: pycdr2,
and the pure-Python serializer of the cyclonedds package when it is installed."""
import importlib

WRITERS = []
for _name in ("pycdr2", "cyclonedds.idl"):
    try:
        WRITERS.append(importlib.import_module(_name))
    except Exception:  # not installed, or its native part does not load
        pass


def make_class(base, name, namespace, **kw):
    """`class name(base, **kw)` with the given namespace, through the writer's
    metaclass. Declared members ("__annotations__") come after those the
    metaclass takes over from the base, as in a class body."""
    meta = type(base)
    ns = meta.__prepare__(name, (base,), **kw)
    for key, value in namespace.items():
        if key == "__annotations__" and key in ns:
            ns[key].update(value)
        else:
            ns[key] = value
    return meta(name, (base,), ns, **kw)
