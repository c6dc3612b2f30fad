from ._registry import get_method
