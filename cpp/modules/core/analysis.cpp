#include "bind/bind.hpp"
PYBIND11_MODULE(analysis, m) {}
