#include "bind/bind.hpp"
PYBIND11_MODULE(projector, m) {}
