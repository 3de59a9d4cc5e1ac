// The owner of the product code's precompiled header (CMakeLists.txt); nothing links what it
// defines.
