\name{pvrank_study}
\alias{pvrank_study}
\title{Run a simulation study over a design of parameter sets}
\description{
Runs every cell (row) of a design for the same number of replicates and
summarises each with its Monte Carlo uncertainty. The result equals the table
that \command{pvrank-study} prints for the same design, replicates and seed, as
read by \code{\link[utils]{read.csv}}.
}
\usage{pvrank_study(design, replicates, seed = 1, jobs = NULL, burn_in = NULL)}
\arguments{
  \item{design}{a data.frame with one row per cell and the columns
    \code{noncentrality}, \code{testCount}, \code{refCount}, \code{alpha},
    \code{independent} and \code{df} (in any order), read and refused as
    \command{pvrank} reads its arguments. Other columns are carried into the
    result as they are.}
  \item{replicates}{replicates kept per cell, from 1 to \eqn{10^{15}}{10^15}.}
  \item{seed}{base seed, a 32-bit integer; every cell and chunk of the study
    gets its own seed from it.}
  \item{jobs}{worker threads, from 1 to 4096; \code{NULL}: one per core
    this process may use. The result does not depend on it.}
  \item{burn_in}{leading replicates discarded by every chunk, from 0 to
    \eqn{10^9}{10^9}; \code{NULL}:
    none for independent references, and enough for the Ornstein-Uhlenbeck
    process to forget its start otherwise.}
}
\details{
Each cell is cut into chunks whose sizes depend only on \code{replicates};
each chunk is one exact pvrank run with its own seed, so the result is the same
whatever \code{jobs}. Design errors name the line the row has in the design
written as CSV, \code{write.csv(design, row.names = FALSE)}, as pvrank-study
would: row \code{i} is line \code{i + 1}, the header line 1; for example
\code{"design:2: column alpha: alpha must not be negative: '-1'"} for the
first row.
A long study can be interrupted (Ctrl-C or SIGINT): it stops within about
100 ms with R's interrupt condition.
}
\value{
A data.frame: the design's columns, then per cell \code{replicates},
\code{mean_rank} with its standard error \code{mean_rank_se} and 95\% interval
(\code{mean_rank_lo}, \code{mean_rank_hi}), \code{p_rank0} (the share of rank
0) with its 95\% Wilson interval (\code{p_rank0_lo}, \code{p_rank0_hi}), the
rank quantiles \code{rank_q50}, \code{rank_q90}, \code{rank_q99},
\code{fills_per_replicate}, for null cells the exact mean \code{exact_mean_rank}
and a goodness-of-fit p-value against the exact law \code{null_gof_p}
(\code{NA} elsewhere), \code{burn_in}, \code{chunks}, \code{se_method}
(\code{"iid"}, or \code{"overlapping_batch_means"} for process cells, whose
successive ranks are correlated, and \code{"too_few_replicates"} where no error
can be estimated), the ranks' standard deviation \code{rank_sd} and the
effective number of independent replicates \code{ess}.
}
\seealso{\code{\link{pvrank_simulate}}, \code{\link{pvrank_null_law}}.}
\examples{
design <- data.frame(noncentrality = c(0, 4), testCount = 3, refCount = 12,
                     alpha = 0.05, independent = 1, df = 1,
                     label = c("null", "signal"))
pvrank_study(design, replicates = 500, seed = 7, jobs = 1)
}
