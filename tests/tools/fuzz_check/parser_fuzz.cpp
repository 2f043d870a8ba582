// Never built: the fuzz-target check's miniature project only configures it.
