#include "bind/bind.hpp"
PYBIND11_MODULE(lirvane, m) {}
