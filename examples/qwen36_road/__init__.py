"""The road of one Qwen3.6-27B conversion, from the checkpoint to the published bundle and its
runs, as examples/convert_qwen36.py drives it: each module one concern, importing only the
modules below it (src/README.md maps them and tests/python/test_road_layers.py holds the
order). Importing the package imports nothing; the modules import torch and transformers
only inside the functions that run the model.
"""
