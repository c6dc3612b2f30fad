#include "bind/bind.hpp"
PYBIND11_MODULE(amplitudes, m) {}
