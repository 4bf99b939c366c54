"""Decoded values with typed arrays turned into lists, for comparisons."""
import array


def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, array.array)):
        return [plain(v) for v in value]
    return value
