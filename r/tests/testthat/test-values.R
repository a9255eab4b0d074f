# Odd values, memory and locale: the package agrees with pvrank-study, which
# reads every value of a design strictly, and with the Python package.
cell <- data.frame(noncentrality = 0, testCount = 3, refCount = 12, alpha = 0.05, independent = 1, df = 1)
simulate_args <- list(20, 0, 3, 12, 0.05, 1, 1, 5)
position <- c(noncentrality = 2, testCount = 3, refCount = 4, alpha = 5, independent = 6, df = 7)

# column, value, the CSV field pvrank-study is given (NULL: the value means
# the same as the column's plain one).
odd <- list(
  list("alpha", Inf, "Inf"),
  list("noncentrality", -Inf, "-Inf"),
  list("alpha", NaN, "NaN"),
  list("alpha", NA_real_, "NA"),
  list("testCount", NA_integer_, "NA"),
  list("independent", NA, "NA"),
  list("testCount", 2.5, "2.5"),
  list("testCount", 2^31, "2147483648"),
  list("refCount", 1e300, "1e+300"),
  list("independent", TRUE, NULL),
  list("independent", FALSE, NULL),
  list("refCount", 12L, NULL),
  list("refCount", 1.2e1, NULL)
)

test_that("odd values are refused or accepted as pvrank-study does", {
  study <- cli("PVRANK_STUDY")
  for (case in odd) {
    column <- case[[1]]
    value <- case[[2]]
    design <- cell
    design[[column]] <- value
    args <- simulate_args
    args[[position[[column]]]] <- value
    if (is.null(case[[3]])) {
      plain <- cell
      plain[[column]] <- as.numeric(value)
      expect_identical(pvrank_study(design, 50)$summary[-(1:6)], pvrank_study(plain, 50)$summary[-(1:6)])
      plain_args <- simulate_args
      plain_args[[position[[column]]]] <- as.numeric(value)
      expect_identical(do.call(pvrank_simulate, args), do.call(pvrank_simulate, plain_args))
      next
    }
    file <- tempfile(fileext = ".csv")
    fields <- vapply(names(cell), function(name) if (name == column) case[[3]] else as.character(cell[[name]]), "")
    writeLines(c(paste(names(cell), collapse = ","), paste(fields, collapse = ",")), file)
    got <- run_cli(study, c("-r", "10", file))
    expect_identical(got$status, 2L)
    # The file's line 2 is the frame's row 1.
    message <- sub("^pvrank-study: [^:]*:2:", "design row 1:", got$err[1])
    expect_error(pvrank_study(design, 10), message, fixed = TRUE, label = paste(column, case[[3]]))
    # simulate says the same, without the design's line and column.
    expect_error(do.call(pvrank_simulate, args), sub("^design row 1: column [^:]*: ", "", message), fixed = TRUE)
    unlink(file)
  }
})

test_that("arrays beyond the memory are refused before allocating", {
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(pvrank)",
    "for (call in c('pvrank_null_law(1, 2^31 - 2)', 'pvrank_simulate(2^31 - 1, 0, 3, 12, 0.05, 1, 1, 1)')) {",
    "  cat(tryCatch({eval(parse(text = call)); 'ran'}, error = conditionMessage), '\\n', sep = '')",
    "}"
  ), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  # 3 GiB of address space is the limit the engine reads.
  out <- system2("sh", c("-c", shQuote(paste("ulimit -v 3145728 &&", shQuote(file.path(R.home("bin"), "Rscript")),
                                              shQuote(script)))),
                 stdout = TRUE, stderr = FALSE, env = paste0("R_LIBS=", shQuote(libs)))
  expect_identical(out, c(
    "the null law's 2147483646 + 1 probabilities need 16.0 GiB, more than this machine's 3.0 GiB of memory",
    "2147483647 ranks (runs) and 15 records (testCount + refCount) need 8.0 GiB, more than this machine's 3.0 GiB of memory"))
})

test_that("numbers read the same with a comma-decimal LC_NUMERIC", {
  skip_on_os("windows")
  locale_dir <- tempfile()
  dir.create(locale_dir)
  on.exit(unlink(locale_dir, recursive = TRUE))
  made <- suppressWarnings(system2("localedef", c("-i", "de_DE", "-f", "UTF-8", file.path(locale_dir, "de_DE.UTF-8")),
                                   stdout = FALSE, stderr = FALSE))
  skip_if(!dir.exists(file.path(locale_dir, "de_DE.UTF-8")), "localedef could not make de_DE.UTF-8")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "library(pvrank)",
    "if (commandArgs(TRUE) == 'comma') {",
    "  suppressWarnings(Sys.setlocale('LC_NUMERIC', 'de_DE.UTF-8'))",
    "  stopifnot(Sys.getlocale('LC_NUMERIC') == 'de_DE.UTF-8')",
    "}",
    "d <- data.frame(noncentrality = 2.5, testCount = 1, refCount = 20, alpha = 0.05, independent = 1, df = 1.5)",
    "r <- pvrank_study(d, 200, level = 0.9)",
    "bits <- paste(as.character(writeBin(unlist(Filter(is.numeric, r$summary)), raw())), collapse = '')",
    "cat(bits, r$provenance$cells[[1]]$chunks[[1]]$pvrank,",
    "    pvrank_simulate(20, 2.5, 1, 20, 0.05, 1, 1.5, 3), '\\n')"
  ), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  run <- function(kind) {
    system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), kind), stdout = TRUE, stderr = FALSE,
            env = c(paste0("R_LIBS=", shQuote(libs)), paste0("LOCPATH=", locale_dir)))
  }
  comma <- run("comma")
  expect_length(comma, 1)
  expect_identical(comma, run("plain"))
  expect_match(comma, " 2.5 1 20 0.05 1 1.5 ", fixed = TRUE)
})
