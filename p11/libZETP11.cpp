// libZETP11.so is linked from the static libraries of its layers (p11/CMakeLists.txt); the
// exported functions live in those layers. This unit only gives the shared library a source.
