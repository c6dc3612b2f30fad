#include "bind/bind.hpp"
PYBIND11_MODULE(bliss, m) {}
