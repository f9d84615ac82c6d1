// The engine tests' module builder, built into this test program too.
#include "engine/module_builder.cpp"
