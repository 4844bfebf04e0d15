// Intentionally empty. This library exists so that Python can import the core module under its own
// name: it is linked against the main extension, and the interpreter's lookup of PyInit_tavrel_core
// resolves in that library, which the loader maps once whichever module is imported first.
