design <- data.frame(
  noncentrality = c(0, 4, 0, 2.5),
  testCount = c(3L, 3L, 2L, 1L),
  refCount = c(12, 12, 8, 30),
  alpha = c(0.05, 0.05, 0.1, 0.2),
  independent = c(1, 1, 0, 0),
  df = c(1, 1, 1, 3),
  label = c("null", "signal, strong", "say \"hi\"", "process"),
  flag = c(TRUE, FALSE, NA, TRUE)
)

study_cli <- function(design, args) {
  file <- tempfile(fileext = ".csv")
  on.exit(unlink(file))
  write.csv(design, file, row.names = FALSE)
  got <- run_cli(cli("PVRANK_STUDY"), c(args, file))
  expect_identical(got$status, 0L)
  read.csv(text = got$out)
}

test_that("the study equals pvrank-study's table", {
  expect_identical(pvrank_study(design, 300, seed = 7, jobs = 2),
                   study_cli(design, c("-r", "300", "-s", "7", "-j", "2")))
  expect_identical(pvrank_study(design[c(2, 3), c(8, 1:7)], 1e3, seed = -3, jobs = 1, burn_in = 5),
                   study_cli(design[c(2, 3), c(8, 1:7)], c("-r", "1000", "-s", "-3", "-j", "1", "--burn-in", "5")))
})

test_that("factors are read as their labels", {
  with_factor <- design
  with_factor$label <- factor(with_factor$label)
  expect_identical(pvrank_study(with_factor, 100, jobs = 1), pvrank_study(design, 100, jobs = 1))
})

test_that("refused studies stop with the study's message", {
  bad <- function(...) {
    d <- design
    for (change in list(...)) d[[change[[1]]]] <- change[[2]]
    d
  }
  cases <- list(
    list(list(design, 0), "replicates must lie between 1 and 1e15: '0'"),
    list(list(design, 2.5), "replicates must be a whole number: '2.5'"),
    list(list(design, 1e16), "replicates must lie between 1 and 1e15: '10000000000000000'"),
    list(list(design, 10, seed = 2^31), "seed is outside the signed 32-bit range: '2147483648'"),
    list(list(design, 10, jobs = 0), "jobs must lie between 1 and 4096: '0'"),
    list(list(design, 10, burn_in = -1), "burn-in must lie between 0 and 1e9: '-1'"),
    list(list(as.list(design), 10), "design must be a data.frame"),
    list(list(design[, -6], 10), paste("design:1: missing column 'df' (a design names noncentrality,",
                                       "testCount, refCount, alpha, independent and df)")),
    list(list(bad(list("alpha", c(0.05, -0.5, 0.1, 0.2))), 10),
         "design:3: column alpha: alpha must not be negative: '-0.5'"),
    list(list(bad(list("testCount", 2.5)), 10), "design:2: column testCount: testCount must be a whole number: '2.5'"),
    list(list(bad(list("df", NA)), 10), "design:2: column df: df is not a number: 'NA'"),
    list(list(design[0, ], 10), "design: no cells: the design has a header but no rows"),
    list(list(bad(list("mean_rank", 1)), 10), "design:1: column 'mean_rank' is a column of the summary; rename it"),
    list(list(bad(list("extra", I(as.list(1:4)))), 10),
         "design column 'extra' must hold numbers, text or logical values, not a list")
  )
  for (case in cases) {
    expect_error(do.call(pvrank_study, case[[1]]), case[[2]], fixed = TRUE, class = "simpleError")
  }
})
