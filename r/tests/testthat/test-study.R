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
# The summary's columns as the engine describes them, and the R type of each kind.
columns <- pvrank:::study_columns()
statistics <- columns$name
kind_types <- c(integer = "integer", count = "double", real = "double", text = "character", flag = "logical")

# The chunk files of a checkpoint.
chunk_files <- function(checkpoint) list.files(checkpoint, pattern = "^[0-9a-f]{16}-[0-9]+(-[0-9]+)?\\.json$")

# pvrank-study's table, histogram and record for the design written by write.csv.
study_cli <- function(design, args) {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file <- file.path(dir, "design.csv")
  write.csv(design, file, row.names = FALSE)
  out <- file.path(dir, "out.csv")
  hist <- file.path(dir, "hist.csv")
  got <- run_cli(cli("PVRANK_STUDY"), c(args, "-o", out, "--histogram", hist, file))
  expect_identical(got$status, 0L)
  list(table = read.csv(out), histogram = read.csv(hist),
       record = if (requireNamespace("jsonlite", quietly = TRUE)) jsonlite::fromJSON(paste0(out, ".json"),
                                                                                   simplifyVector = FALSE))
}

# What a record says of every chunk, and of the study, for comparison.
chunk_arguments <- function(record) {
  lapply(record$cells, function(cell) lapply(cell$chunks, function(chunk) unlist(chunk$pvrank)))
}

test_that("results equal pvrank-study's table, histogram and record", {
  cases <- list(
    list(args = list(design, 300, seed = 7, jobs = 2), cli = c("-r", "300", "-s", "7", "-j", "2")),
    list(args = list(design[c(2, 3), c(8, 1:7)], 1e3, seed = -3, jobs = 1, burn_in = 5, level = 0.9),
         cli = c("-r", "1000", "-s", "-3", "-j", "1", "--burn-in", "5", "--level", "0.9"))
  )
  for (case in cases) {
    result <- do.call(pvrank_study, case$args)
    expected <- study_cli(case$args[[1]], case$cli)
    s <- result$summary
    expect_s3_class(result, "pvrank_study")
    expect_identical(as.data.frame(result), s)
    # Typed at full precision: integers, doubles, NA where there is no value.
    expect_identical(vapply(s[statistics], typeof, ""), setNames(unname(kind_types[columns$kind]), statistics))
    table <- expected$table
    for (name in statistics) table[[name]] <- as(table[[name]], typeof(s[[name]]))
    expected_summary <- case$args[[1]]
    for (name in statistics) expected_summary[[name]] <- table[[name]]
    expect_identical(s, expected_summary)
    h <- expected$histogram
    expected_histogram <- case$args[[1]][h$cell, , drop = FALSE]
    rownames(expected_histogram) <- NULL
    expected_histogram$rank <- h$rank
    expected_histogram$count <- as.numeric(h$count)
    expect_identical(result$histogram, expected_histogram)
    if (!is.null(expected$record)) {
      for (field in c("base_seed", "level", "seed_function_version", "seed_function", "chunk_rule")) {
        expect_equal(result$provenance[[field]], expected$record[[field]], label = field)
      }
      expect_identical(chunk_arguments(result$provenance), chunk_arguments(expected$record))
      expect_identical(vapply(result$provenance$cells, function(cell) cell$fills, 0),
                       vapply(expected$record$cells, function(cell) as.numeric(cell$fills), 0))
    }
    expect_identical(result$provenance$program, "pvrank (R package)")
    expect_output(print(result), "mean_rank")
  }
})

test_that("logicals are 0 and 1, snake_case and any case name the parameters, names pass through", {
  grid <- expand.grid(independent = c(TRUE, FALSE), ref_count = c(8, 12))
  given <- data.frame(NonCentrality = 0, test_count = 3L, grid, ALPHA = 0.05, df = 1, Replicates = c(200, 300, 200, 300))
  numbers <- data.frame(noncentrality = 0, testCount = 3L, independent = as.integer(grid$independent),
                        refCount = grid$ref_count, alpha = 0.05, df = 1, replicates = c(200, 300, 200, 300))
  got <- pvrank_study(given, seed = 2)
  expect_identical(names(got$summary), c(names(given)[-7], statistics))
  expect_identical(got$summary$independent, grid$independent)
  expect_identical(got$summary[statistics], pvrank_study(numbers, seed = 2)$summary[statistics])
  expect_identical(got$summary$replicates, c(200, 300, 200, 300))
  expect_identical(got$provenance$columns, names(given))
})

test_that("factors and dates are read as their labels", {
  with_factor <- design
  with_factor$label <- factor(with_factor$label)
  expect_identical(pvrank_study(with_factor, 100, jobs = 1)$summary[statistics],
                   pvrank_study(design, 100, jobs = 1)$summary[statistics])
  dated <- transform(design[1, 1:6], when = as.Date("2020-01-02"))
  expect_identical(pvrank_study(dated, 100)$provenance$cells[[1]]$design[7], "2020-01-02")
  dated$testCount <- as.Date("2020-01-02")
  expect_error(pvrank_study(dated, 10), "design row 1: column testCount: testCount is not a number: '2020-01-02'",
               fixed = TRUE)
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
    list(list(design, 1e16), "replicates must lie between 1 and 1e15: '1e+16'"),
    list(list(design), "replicates is required (or a replicates column in the design)"),
    list(list(design, 10, seed = 2^31), "seed is outside the signed 32-bit range: '2147483648'"),
    list(list(design, 10, jobs = 0), "jobs must lie between 1 and 4096: '0'"),
    list(list(design, 10, burn_in = -1), "burn-in must lie between 0 and 1e9: '-1'"),
    list(list(design, 10, level = 1), "level must lie strictly between 0 and 1: '1'"),
    list(list(design, 10, level = NA), "level must lie strictly between 0 and 1: 'NA'"),
    list(list(design, 10, shard = c(1, 2)), "shard needs checkpoint to keep its chunks"),
    list(list(design, 10, require_complete = TRUE), "require_complete needs checkpoint, where the shards keep their chunks"),
    list(list(design, 10, checkpoint = tempfile(), shard = c(3, 2)), "shard's I must lie between 1 and 2: '3'"),
    list(list(design, 10, checkpoint = tempfile(), shard = c(1, 2), require_complete = TRUE),
         "require_complete is for the summary run, without shard"),
    list(list(as.list(design), 10), "design must be a data.frame"),
    list(list(design[, -6], 10), paste("design: missing column 'df' (a design names noncentrality,",
                                       "testCount, refCount, alpha, independent and df)")),
    list(list(bad(list("alpha", c(0.05, -0.5, 0.1, 0.2))), 10),
         "design row 2: column alpha: alpha must not be negative: '-0.5'"),
    list(list(bad(list("testCount", 2.5)), 10), "design row 1: column testCount: testCount must be a whole number: '2.5'"),
    list(list(bad(list("df", NA)), 10), "design row 1: column df: df is not a number: 'NA'"),
    list(list(bad(list("alpha", c(0.05, 0.05, Inf, 0.1))), 10), "design row 3: column alpha: alpha is not a number: 'Inf'"),
    list(list(design[0, ], 10), "design: no cells: the design has a header but no rows"),
    list(list(bad(list("mean_rank", 1)), 10), "design: column 'mean_rank' is a column of the summary; rename it"),
    list(list(bad(list("rank", 1)), 10), "design column 'rank' is a column of the histogram; rename it"),
    list(list(bad(list("test_count", 3)), 10), "design: columns 'testCount' and 'test_count' both name testCount"),
    list(list(bad(list("extra", I(as.list(1:4)))), 10),
         "design column 'extra' must hold numbers, text or logical values, not a list")
  )
  for (case in cases) {
    expect_error(do.call(pvrank_study, case[[1]]), case[[2]], fixed = TRUE, class = "simpleError")
  }
})

test_that("an interrupted study goes on from its checkpoint", {
  skip_on_os("windows")
  slow <- data.frame(noncentrality = 0, testCount = 3, refCount = 40000 + 0:11, alpha = 0.5, independent = 1, df = 1)
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  checkpoint <- file.path(dir, "ckpt")
  out_file <- file.path(dir, "out")
  pid_file <- file.path(dir, "pid")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(pvrank)",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    sprintf("slow <- %s", paste(deparse(slow), collapse = "")),
    sprintf("result <- tryCatch({pvrank_study(slow, 3200, seed = 4, jobs = 1, checkpoint = %s); 'finished'},",
            deparse(checkpoint)),
    "                   interrupt = function(e) 'interrupted')",
    sprintf("writeLines(result, %s)", deparse(out_file))
  ), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script), wait = FALSE,
          env = paste0("R_LIBS=", shQuote(libs)), stdout = FALSE, stderr = FALSE)
  # Ready once its first chunk is kept.
  deadline <- Sys.time() + 60
  while (length(chunk_files(checkpoint)) == 0 || !file.exists(pid_file)) {
    if (Sys.time() > deadline || file.exists(out_file)) stop("the child kept no chunk")
    Sys.sleep(0.02)
  }
  tools::pskill(as.integer(readLines(pid_file)), tools::SIGINT)
  deadline <- Sys.time() + 30
  while (!file.exists(out_file) && Sys.time() < deadline) Sys.sleep(0.02)
  expect_identical(readLines(out_file), "interrupted")
  kept <- length(chunk_files(checkpoint))
  result <- pvrank_study(slow, 3200, seed = 4, checkpoint = checkpoint)
  expect_gt(result$chunks[["found"]], 0)
  total <- result$chunks[["total"]]
  expect_gt(total, kept)
  expect_identical(result$chunks, c(total = total, found = kept, run = total - kept))
  expected <- study_cli(slow, c("-r", "3200", "-s", "4"))$table
  expect_equal(result$summary$mean_rank, expected$mean_rank, tolerance = 0)
  expect_equal(result$summary$p_rank0_hi, expected$p_rank0_hi, tolerance = 0)
})

test_that("shards from R are summed by pvrank-study into a single run's table", {
  checkpoint <- tempfile()
  on.exit(unlink(checkpoint, recursive = TRUE))
  for (i in c(1, 3)) {
    shard <- pvrank_study(design, 3200, seed = 9, checkpoint = checkpoint, shard = c(i, 3))
    expect_null(shard$summary)
    expect_output(print(shard), sprintf("shard %d of 3", i))
  }
  expect_error(pvrank_study(design, 3200, seed = 9, checkpoint = checkpoint, require_complete = TRUE),
               "their shards (of 3): 2; run those again, or leave out require_complete = TRUE", fixed = TRUE)
  pvrank_study(design, 3200, seed = 9, checkpoint = checkpoint, shard = c(2, 3))
  file <- tempfile(fileext = ".csv")
  write.csv(design, file, row.names = FALSE)
  study <- cli("PVRANK_STUDY")
  summed <- run_cli(study, c("-q", "-r", "3200", "-s", "9", "--checkpoint", checkpoint, "--require-complete", file))
  single <- run_cli(study, c("-q", "-r", "3200", "-s", "9", file))
  expect_identical(summed$status, 0L)
  expect_identical(summed$out, single$out)
  result <- pvrank_study(design, 3200, seed = 9, checkpoint = checkpoint, require_complete = TRUE)
  expect_identical(result$chunks[["run"]], 0)
})

test_that("a target study equals pvrank-study's", {
  expected <- study_cli(design, c("-r", "500", "--target", "mean_rank=0.1", "--target", "p_rank0=0.01",
                                  "--max-replicates", "60000"))$table
  for (target in list(c(mean_rank = 0.1, p_rank0 = 0.01), c("mean_rank=0.1", "p_rank0=0.01"))) {
    s <- pvrank_study(design, 500, target = target, max_replicates = 60000, jobs = 3)$summary
    expect_identical(typeof(s$target_met), "logical")
    for (name in statistics) expect_equal(s[[name]], as(expected[[name]], typeof(s[[name]])), tolerance = 0, label = name)
  }
  expect_error(pvrank_study(design, 500, max_replicates = 1000), "max_replicates is for a study with target",
               class = "pvrank_usage")
})
