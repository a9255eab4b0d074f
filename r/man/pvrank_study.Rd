\name{pvrank_study}
\alias{pvrank_study}
\title{Run a simulation study over a design of parameter sets}
\description{
Runs every cell (row) of a design, as \command{pvrank-study} does, and returns
its summary table, the counts of every rank and the record of every chunk
from the one run. The summary equals the table that \command{pvrank-study}
prints for the same design, replicates and seed, as read by
\code{\link[utils]{read.csv}}, to the last bit.
}
\usage{
pvrank_study(design, replicates = NULL, seed = 1, jobs = NULL, burn_in = NULL,
             level = 0.95, checkpoint = NULL, shard = NULL,
             require_complete = FALSE, progress = interactive(),
             target = NULL, max_replicates = NULL, exact = FALSE)
}
\arguments{
  \item{design}{a data.frame with one row per cell and the columns
    \code{noncentrality}, \code{testCount}, \code{refCount}, \code{alpha},
    \code{independent} and \code{df} in any order, named in camelCase or
    snake_case in any letter case (\code{test_count}); logicals are 1 and 0,
    and so are the texts \code{"TRUE"} and \code{"FALSE"} in any letter case
    in \code{independent} (as \code{read.csv} leaves pandas' \code{"True"});
    whole doubles are integers, \code{-0} is 0 (the same cell), and
    \code{NA}, \code{NaN} and \code{Inf} are refused naming their row and
    column. An optional \code{replicates} column gives a cell its own number
    of replicates; where it is \code{NA} the cell takes \code{replicates}.
    Other columns are carried into the result as they are (factors and dates
    by their labels); \code{rank} and \code{count} name the histogram's own
    columns and are refused. A file written by \code{write.csv(design, file)}
    (or by pandas' \code{to_csv}) reads back with \code{read.csv(file,
    row.names = 1)}, or with \code{read.csv(file)}, which keeps the row
    names as a column \code{X}; \command{pvrank-study} reads the same file
    alike, carrying the row names as its table's first column.}
  \item{replicates}{replicates kept per cell, from 1 to \eqn{10^{15}}{10^15};
    \code{NULL}: every row's own, from a \code{replicates} column.}
  \item{seed}{base seed, a 32-bit integer; every chunk of every cell gets its
    own seed from it, the cell's values and the chunk's place, never the
    number of replicates: more replicates over the same \code{checkpoint}
    run only the chunks not yet there.}
  \item{jobs}{worker threads, from 1 to 4096; \code{NULL}: one per core
    this process may use. The result does not depend on it.}
  \item{burn_in}{leading replicates discarded by every chunk, from 0 to
    \eqn{10^9}{10^9}; \code{NULL}: none for independent references, and
    enough for the Ornstein-Uhlenbeck process to forget its start otherwise.}
  \item{level}{the level of every interval, strictly between 0 and 1.}
  \item{checkpoint}{a directory that keeps every finished chunk; the same
    call again goes on where an interrupted one stopped.}
  \item{shard}{\code{c(I, N)}: run only share I of N of the chunks into
    \code{checkpoint} and summarise nothing; a call without \code{shard}
    then summarises (see \code{vignette("pvrank")} for a \pkg{future.apply}
    recipe).}
  \item{require_complete}{with \code{checkpoint} and no \code{shard}: run no
    chunk when any is missing and stop naming them (a lost shard).}
  \item{progress}{a progress bar on standard error, whether it is a terminal
    or a file (\pkg{progress}'s when installed, else
    \code{\link[utils]{txtProgressBar}}); by default only in an interactive
    session.}
  \item{target}{a precision target, \code{c(mean_rank = 0.05, p_rank0 =
    0.005)} (or texts \code{"mean_rank=0.05"}): each cell runs chunk after
    chunk until the half-width of every named interval at \code{level} is at
    most its target, or it reaches \code{max_replicates}; \code{replicates}
    is then the least a cell runs. The summary's \code{target_met} says which
    cells met it, and \code{replicates_needed} what each would need. The
    result is the same for any \code{jobs}, interruption or \code{shard}.}
  \item{max_replicates}{with \code{target}: the most replicates a cell runs
    (\code{NULL}: \eqn{10^7}{10^7}).}
  \item{exact}{\code{TRUE}: cells with independent references take their
    exact law (\code{\link{pvrank_exact_law}}) and run nothing:
    \code{replicates} 0, \code{se_method} \code{"exact"}, errors 0 and
    intervals collapsed on the exact values, no histogram rows; process
    cells run as ever.}
}
\details{
Each cell is cut into chunks whose sizes depend only on its number of
replicates; each chunk is one exact pvrank run with its own seed, so the
result is the same whatever \code{jobs}, and whether it ran in one call, was
interrupted and resumed from \code{checkpoint}, or ran in shards on many
machines. Design errors name the row by its row name, or its number where
the row names are automatic, for example \code{"design row 2: column alpha:
alpha must not be negative: '-1'"} (\command{pvrank-study} names the line of
its file instead). A long study can be interrupted (Ctrl-C or SIGINT): it stops
within about 100 ms with R's interrupt condition, and finished chunks stay in
\code{checkpoint}. A summary or histogram that would not fit in memory is
refused before it is made. Cells whose rank law the \eqn{2^{-32}}{2^-32}
grid of the deviates changes (a tiny \code{alpha}) are named in one warning,
as \command{pvrank-study} names them.
}
\value{
An object of class \code{pvrank_study}, a list with
\item{summary}{a data.frame: the design's columns and row names as given (a
  \code{replicates} column of the design is the summary's own), then per cell
  \code{replicates}, \code{mean_rank} with its standard error
  \code{mean_rank_se} and interval (\code{mean_rank_lo}, \code{mean_rank_hi}),
  \code{p_rank0} (the share of rank 0) with its Wilson interval
  (\code{p_rank0_lo}, \code{p_rank0_hi}), the rank quantiles \code{rank_q50},
  \code{rank_q90}, \code{rank_q99} (integers), \code{fills_per_replicate},
  for cells with independent references the exact \code{exact_mean_rank} and
  \code{exact_p_rank0} with the estimates' distance from them in standard
  errors (\code{mean_rank_z}, \code{p_rank0_z}), for null cells a
  goodness-of-fit p-value against the exact law \code{null_gof_p} (\code{NA}
  elsewhere), \code{burn_in} and \code{chunks} (integers), \code{se_method}
  (\code{"iid"}, \code{"overlapping_batch_means"} for process cells,
  \code{"too_few_replicates"} where no error can be estimated, \code{"exact"}
  with \code{exact = TRUE}), \code{rank_sd} and \code{ess}, the effective
  number of independent replicates. \code{p_rank0_se} is the standard error
  of \code{p_rank0}. The columns are described by \command{pvrank-study
  --columns}.}
\item{histogram}{a data.frame with one row per cell and rank seen: the
  design's columns, \code{rank} (integer) and \code{count} (double).}
\item{provenance}{the record \command{pvrank-study} writes beside its table,
  as a list: every chunk's pvrank arguments, the rules of the plan, each
  cell's fills and CPU seconds.}
\item{chunks}{the chunks of the whole study, those found in
  \code{checkpoint} and those this call ran.}
After a shard run \code{summary}, \code{histogram} and \code{provenance} are
\code{NULL}. \code{print} shows the summary, \code{summary} gives a digest,
\code{as.data.frame} returns the summary, \code{x[i, ]} keeps some cells and
\code{plot} draws the study with base graphics
(\code{\link[=plot.pvrank_study]{plot}}).
}
\seealso{\code{\link{plot.pvrank_study}}, \code{\link{pvrank_simulate}}, \code{\link{pvrank_exact_law}},
\code{\link{pvrank_null_law}}, \code{vignette("pvrank")}.}
\examples{
design <- data.frame(noncentrality = c(0, 4), testCount = 3, refCount = 12,
                     alpha = 0.05, independent = 1, df = 1,
                     label = c("null", "signal"))
result <- pvrank_study(design, replicates = 500, seed = 7, jobs = 1)
result
plot(result, cell = 1)
}
