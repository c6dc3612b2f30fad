#include "bind/bind.hpp"
PYBIND11_MODULE(keywords, m) {}
