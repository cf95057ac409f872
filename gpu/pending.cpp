// Stand-ins for the GPU parts that are not built yet: every part of the GPU
// emulation that the rest of the program calls is built, so none is left.
