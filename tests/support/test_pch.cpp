// The object of the test programs' shared precompiled header (test_pch.h); it holds no code.
