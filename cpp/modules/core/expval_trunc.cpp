#include "bind/bind.hpp"
PYBIND11_MODULE(expval_trunc, m) {}
