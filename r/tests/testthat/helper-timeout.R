# Every test has a time limit, so that a hang fails it instead of stalling the
# run: R stops it with "reached elapsed time limit" at its next check for
# interrupts, which R code makes all the time and the engine's calls about
# every 100 ms. Programs the tests start are bounded by system2's timeout.
# Generous, for a loaded machine.
test_seconds <- 300
child_seconds <- 120

test_that <- function(desc, code) {
  setTimeLimit(elapsed = test_seconds, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  # testthat's own test_that, on the test's code as written (with its source
  # references), in the test file's environment.
  eval(bquote(testthat::test_that(.(desc), .(substitute(code)))), parent.frame())
}
