\name{plot.pvrank_study}
\alias{plot.pvrank_study}
\alias{print.pvrank_study}
\alias{summary.pvrank_study}
\alias{print.summary.pvrank_study}
\alias{as.data.frame.pvrank_study}
\alias{[.pvrank_study}
\title{Draw, print, digest and subset a simulation study}
\description{
What \code{\link{pvrank_study}} returns is drawn with base graphics, printed as
its summary table, digested by \code{summary} and cut to some of its cells by
\code{x[i, ]}.
}
\usage{
\method{plot}{pvrank_study}(x, statistic = NULL, against = NULL, by = NULL,
     facet = NULL, cell = NULL, ...)
\method{print}{pvrank_study}(x, ...)
\method{summary}{pvrank_study}(object, ...)
\method{as.data.frame}{pvrank_study}(x, ...)
\method{[}{pvrank_study}(x, i, j, ...)
}
\arguments{
  \item{x, object}{a \code{pvrank_study} result.}
  \item{statistic}{a numeric column of the summary (\code{NULL}: the mean
    rank); \code{mean_rank} and \code{p_rank0} are drawn with their
    intervals and, where the law is known, their exact values.}
  \item{against}{the column on the x axis; by default the first design column
    whose values differ (of those \code{by} and \code{facet} do not name).}
  \item{by}{design columns, one or several: one colour for each combination
    of their values.}
  \item{facet}{design columns, one or several: one panel for each
    combination of their values, side by side (three to a row) with the same
    axes.}
  \item{cell}{a row number or row name of the summary: draw that cell's rank
    histogram, against the exact law of the rank where it is known (independent
    references).}
  \item{i}{the cells to keep, as rows of the summary: numbers, row names or
    logicals (\code{x$summary$refCount > 10}), each cell at most once.}
  \item{j}{not used: a study is subset by its cells only.}
  \item{...}{passed to the base graphics functions or to \code{print}.}
}
\details{
A line never joins cells that differ in a design column that none of
\code{against}, \code{by} and \code{facet} names: such a column splits the
lines, each drawn with its own line type and symbol, and the legend names
the column's values; cells that a design repeats are drawn apart as copies.
Each point carries its interval, and an estimate's exact value is drawn as
a cross.

To draw some of the cells, subset the study: \code{plot(x[x$summary$refCount
> 10, ], "p_rank0")}. The subset is a \code{pvrank_study} of the chosen cells,
in the order chosen: its summary is those rows of the summary (row names
kept), its histogram and record hold those cells only.
}
\value{
\code{plot} and \code{print} return \code{x} invisibly. \code{summary}
returns a digest of class \code{summary.pvrank_study}, a data.frame with one
row per cell: the design's columns, \code{replicates}, and each estimate
(\code{mean_rank}, \code{p_rank0}) as the text \dQuote{estimate \eqn{\pm}{+/-}
error}, the error being half the width of the estimate's interval at the
study's level, given to two significant digits, and the estimate to as many
decimals. \code{as.data.frame} returns the summary; \code{x[i, ]} a
\code{pvrank_study}.
}
\seealso{\code{\link{pvrank_study}}, \code{vignette("pvrank")}.}
\examples{
design <- expand.grid(noncentrality = c(0, 3), refCount = c(5, 20),
                      independent = c(TRUE, FALSE))
result <- pvrank_study(data.frame(design, testCount = 2, alpha = 0.05, df = 1),
                       replicates = 400, seed = 7, jobs = 1)
summary(result)
plot(result, "p_rank0", against = "refCount", by = "independent",
     facet = "noncentrality")
plot(result[result$summary$independent, ], "mean_rank", by = "noncentrality")
plot(result, cell = 1)
}
