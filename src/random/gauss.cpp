#include "random/gauss.h"

namespace pvrank {

template <>
void Gauss<RndmStream>::standardNormals(double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = normal(0.0, 1.0);
}

}  // namespace pvrank
