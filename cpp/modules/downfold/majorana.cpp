#include "bind/bind.hpp"
PYBIND11_MODULE(majorana, m) {}
