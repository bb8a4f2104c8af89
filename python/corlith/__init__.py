"""corlith native engine: the compiled module lives in ``corlith._corlith``."""
