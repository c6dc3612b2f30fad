#include "bind/bind.hpp"
PYBIND11_MODULE(tamsel, m) {}
