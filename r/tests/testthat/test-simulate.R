test_that("the exact runs give pvrank's lines", {
  runs <- golden_runs()
  expect_gte(length(runs), 4)
  for (run in runs) {
    expect_length(run$args, 8)
    expect_identical(do.call(pvrank_simulate, as.list(run$args)), run$ranks)
  }
})

test_that("seeded random arguments on every path equal the command line", {
  pvrank <- cli("PVRANK")
  set.seed(20240612)
  for (path in 1:4) {
    chi_square <- path %in% c(2, 4)
    independent <- as.integer(path <= 2)
    for (k in 1:8) {
      test_count <- sample(0:5, 1)
      args <- c(
        runs = sample(1:40, 1),
        noncentrality = if (chi_square) runif(1, 0.1, 12) else 0,
        test_count = test_count,
        ref_count = sample(if (test_count == 0) 1:20 else 0:20, 1),
        alpha = runif(1, 0.01, 0.6),
        independent = if (independent == 1) sample(c(1, 7, -2), 1) else 0,
        df = if (chi_square) runif(1, 0.2, 30) else runif(1, -5, 5),
        seed = sample(-2147483647:2147483647, 1)
      )
      expected <- run_cli(pvrank, vapply(args, arg_text, ""))
      expect_identical(expected$status, 0L)
      expect_identical(do.call(pvrank_simulate, as.list(unname(args))), as.integer(expected$out),
                       label = paste("pvrank", paste(vapply(args, arg_text, ""), collapse = " ")))
    }
  }
})

test_that("integer arguments take whole doubles, integers and logicals (TRUE is 1)", {
  expect_identical(pvrank_simulate(TRUE, 0, 3, 12, 0.05, 1, 1, 12345), pvrank_simulate(1, 0, 3, 12, 0.05, 1, 1, 12345))
  expect_identical(pvrank_simulate(8L, 0L, 3L, 12L, 0.05, TRUE, 1L, 12345L),
                   pvrank_simulate(8, 0, 3, 12, 0.05, 1, 1, 12345))
  expect_identical(pvrank_simulate(6, 0, 3, 5, 0.5, FALSE, 1, 1), c(0L, 1L, 0L, 0L, 0L, 3L))
  expect_length(pvrank_simulate(1e5, 0, 3, 12, 0.05, 1, 1, 1), 100000)
})

test_that("no runs, or fewer than none, give an empty result", {
  expect_identical(pvrank_simulate(0, 0, 3, 12, 0.05, 1, 1, 1), integer(0))
  expect_identical(pvrank_simulate(-5, 0, 3, 12, 0.05, 1, 1, 1), integer(0))
})

test_that("the package is the command line's version", {
  version <- run_cli(cli("PVRANK"), "--version")$out
  expect_identical(version, paste("pvrank", as.character(packageVersion("pvrank"))))
})
