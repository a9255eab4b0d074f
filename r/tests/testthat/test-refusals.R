# Each case: the eight arguments and the message. Cases marked cli are inputs
# that pvrank refuses too, with the same words.
refusals <- list(
  list(list(8, -1, 3, 12, 0.05, 1, 1, 1), "noncentrality must not be negative: '-1'", cli = TRUE),
  list(list(8, 3e9, 3, 12, 0.05, 1, 1, 1), "noncentrality must be at most 2147483648: '3000000000'", cli = TRUE),
  list(list(8, 0, -1, 12, 0.05, 1, 1, 1), "testCount must not be negative: '-1'", cli = TRUE),
  list(list(8, 0, 3, -2, 0.05, 1, 1, 1), "refCount must not be negative: '-2'", cli = TRUE),
  list(list(8, 0, 0, 0, 0.05, 1, 1, 1), "testCount + refCount must be at least 1: '0' + '0'", cli = TRUE),
  list(list(8, 0, 2147483647, 1, 0.05, 1, 1, 1),
       "testCount + refCount exceeds 2147483647: '2147483647' + '1'", cli = TRUE),
  list(list(8, 0, 3, 12, -0.5, 1, 1, 1), "alpha must not be negative: '-0.5'", cli = TRUE),
  list(list(8, 0, 3, 12, 1e-40, 1, 1, 1), paste(
    "alpha must be at least 1.1754943508222875e-38 (2^-126) unless test p-values come from the chi-square",
    "law (noncentrality above 2^-126, testCount 1 or more): '1e-40'"), cli = TRUE),
  list(list(8, 1, 3, 12, 0.05, 1, 0.05, 1),
       "df must lie between 0.1 and 1e10 when noncentrality is above 2^-126: '0.05'", cli = TRUE),
  list(list(3e9, 0, 3, 12, 0.05, 1, 1, 1), "runs is outside the signed 32-bit range: '3000000000'", cli = TRUE),
  list(list(8, 0, 3, 12, 0.05, 1, 1, -2147483649),
       "seed is outside the signed 32-bit range: '-2147483649'", cli = TRUE),
  # Every argument is converted before any rule is checked.
  list(list(8, 0, -1, 12, 0.05, 1, 1, 3e9), "seed is outside the signed 32-bit range: '3000000000'", cli = TRUE),
  list(list(2.5, 0, 3, 12, 0.05, 1, 1, 1), "runs must be a whole number: '2.5'"),
  list(list(8, 0, 1e-3, 12, 0.05, 1, 1, 1), "testCount must be a whole number: '0.001'"),
  list(list(8, 0, 3, 12, 0.05, 0.5, 1, 1), "independent must be a whole number: '0.5'"),
  list(list(Inf, 0, 3, 12, 0.05, 1, 1, 1), "runs is not a number: 'Inf'"),
  list(list(8, Inf, 3, 12, 0.05, 1, 1, 1), "noncentrality is not a number: 'Inf'"),
  list(list(8, 0, 3, 12, -Inf, 1, 1, 1), "alpha is not a number: '-Inf'"),
  list(list("100", 0, 3, 12, 0.05, 1, 1, 1), "runs must be a number: '100'"),
  list(list(8, 0, 3, 12, "yes", 1, 1, 1), "alpha must be a number: 'yes'"),
  list(list(NA, 0, 3, 12, 0.05, 1, 1, 1), "runs is not a number: 'NA'"),
  list(list(8, 0, NA_integer_, 12, 0.05, 1, 1, 1), "testCount is not a number: 'NA'"),
  list(list(8, 0, 3, 12, NaN, 1, 1, 1), "alpha is not a number: 'NaN'"),
  list(list(8, 0, 3, 12, 0.05, NA, 1, 1), "independent is not a number: 'NA'"),
  list(list(8, 0, 3, 12, 0.05, 1, NA_real_, 1), "df is not a number: 'NA'"),
  list(list(as.Date("2020-01-01"), 0, 3, 12, 0.05, 1, 1, 1), "runs must be a number, not a Date"),
  list(list(8, 0, 3, 12, 0.05, 1, 1, Sys.time()), "seed must be a number, not a POSIXct"),
  list(list(8, 0, 3, 12, 0.05, 1, 1, NULL), "seed must be a number, not NULL"),
  list(list(8, 0, factor(3), 12, 0.05, 1, 1, 1), "testCount must be a number, not a factor"),
  list(list(8, list(0), 3, 12, 0.05, 1, 1, 1), "noncentrality must be a number, not a list"),
  list(list(c(8, 9), 0, 3, 12, 0.05, 1, 1, 1), "runs must be a single number, not 2 values"),
  list(list(8, 0, 3, numeric(0), 0.05, 1, 1, 1), "refCount must be a single number, not 0 values")
)

test_that("refused arguments stop with pvrank's message", {
  for (case in refusals) {
    expect_error(do.call(pvrank_simulate, case[[1]]), case[[2]], fixed = TRUE, class = "simpleError")
  }
})

test_that("pvrank refuses the same inputs with the same words", {
  pvrank <- cli("PVRANK")
  for (case in Filter(function(case) isTRUE(case$cli), refusals)) {
    got <- run_cli(pvrank, vapply(case[[1]], arg_text, ""))
    expect_identical(got$status, 2L)
    expect_identical(got$err[1], paste0("pvrank: ", case[[2]]))
  }
})

test_that("the message is the whole error, raised from the user's call", {
  err <- tryCatch(pvrank_simulate(8, 0, -1, 12, 0.05, 1, 1, 1), error = identity)
  expect_identical(conditionMessage(err), "testCount must not be negative: '-1'")
  expect_identical(conditionCall(err)[[1]], quote(pvrank_simulate))
})

test_that("a record set larger than the machine's memory is refused before the run", {
  meminfo <- readLines("/proc/meminfo", n = 1)
  skip_if(as.numeric(gsub("[^0-9]", "", meminfo)) * 1024 >= 40 * 2^30, "the machine holds 2147483647 records")
  got <- run_cli(cli("PVRANK"), c("1", "0", "1", "2147483646", "0.05", "1", "1", "1"))
  expect_identical(got$status, 1L)
  expect_error(pvrank_simulate(1, 0, 1, 2147483646, 0.05, 1, 1, 1), sub("^pvrank: ", "", got$err[1]), fixed = TRUE)
})
