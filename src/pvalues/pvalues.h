#pragma once

namespace pvrank {

// Upper-tail p-value under the central chi-square law (df degrees of freedom)
// of the noncentral chi-square statistic whose lower-tail probability is
// 1 - u. Returns u itself when |noncentrality| <= 2^-126.
double noncentralChiSquarePValue(double u, double noncentrality, double df);

// Lower-tail probability of the normal law with this mean and sd at x.
double normalCdf(double x, double mean, double sd);

}  // namespace pvrank
