"""Main job on a small generated sample: decode one message with trelvik."""
import trelvik

print("trelvik", ", ".join(trelvik.__all__))
