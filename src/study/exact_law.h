#pragma once

// Exact rank laws, where the model has one: cells with independent
// references. Process cells have none (their references are serially
// dependent), so their laws are estimated by simulation only.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/simulation.h"

namespace pvrank::study {

// P(rank = j), j = 0 .. refCount, for testCount uniform test p-values among
// refCount independent uniform ones: C(t + r - 1 - j, t - 1) / C(t + r, t).
// Throws MemoryRefusal when refCount + 1 doubles would not fit.
std::vector<double> nullRankLaw(std::int32_t testCount, std::int32_t refCount);
// Why the law's refCount + 1 doubles should not be made here (limits.h's
// memoryRefusal); empty when they fit.
std::string nullRankLawRefusal(std::int32_t refCount);
// The law written into out[0 .. refCount], for an array the caller holds.
void fillNullRankLaw(std::int32_t testCount, std::int32_t refCount, double* out);

// The rank law of an independent-reference cell, any noncentrality, df,
// testCount, refCount and alpha (runs and seed are not read): the law of
// the rank of a fill conditioned on its smallest p-value being at most
// alpha, as the program computes it. The chances that a p-value is at most
// alpha, and at most each of the first 2^10 steps of the 2^-32 grid where
// the best test p-value may lie there (alpha below 64 steps, or the best of
// the test group often that small), are the grid's (sim/grid.h): each test
// p-value's law is a step function over the 2^32 draws, and a computed
// chi-square p-value below about 2^-54 is 0. Above those steps both groups'
// p-values are taken as continuous, which moves each probability by at most
// about refCount x 2^-32; ties between a reference p-value and the best test
// p-value are neglected, as the null law neglects them (with uniform test
// p-values they come about refCount x 2^-32 of the time). With uniform test
// p-values this is the null law whatever alpha is.
//
// Computed by one-dimensional adaptive Gauss-Kronrod quadrature over the
// best test p-value, to a relative error below 1e-10 in the mean rank and
// P(rank = 0) (and in each probability of the law that is not below about
// 1e-15 of its largest): milliseconds for refCount up to about 10^4, more
// nodes (about sqrt(refCount)) beyond.

// Why a cell has no exact law (process references, or parameters no run
// accepts), as one line; empty when it has one.
std::string exactLawProblem(const RunParameters& cell);
inline bool hasExactLaw(const RunParameters& cell) { return exactLawProblem(cell).empty(); }

// The law as refCount + 1 probabilities. Throws std::invalid_argument with
// exactLawProblem's message, or MemoryRefusal as nullRankLaw does.
std::vector<double> exactRankLaw(const RunParameters& cell);
std::string exactRankLawRefusal(std::int32_t refCount);
// The law written into out[0 .. refCount]; the cell must have one.
void fillExactRankLaw(const RunParameters& cell, double* out);

// The mean rank and P(rank = 0), from integrals of their own (cheap for any
// refCount). Throws std::invalid_argument as exactRankLaw does.
struct ExactMoments {
  double meanRank = 0.0;
  double pRank0 = 0.0;
};
ExactMoments exactMoments(const RunParameters& cell);

}  // namespace pvrank::study
