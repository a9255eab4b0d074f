# Designs as researchers have them: files written by R's and pandas' default
# writers, read by read.csv, give pvrank-study's table; messages name a row by
# its row name.
cell <- data.frame(noncentrality = 0, testCount = 3, refCount = 12, alpha = 0.05, independent = 1, df = 1)

# Null, signal and process cells, one of them at -0, two with their own
# replicates and two (NA) taking the call's.
grid <- data.frame(noncentrality = c(0, 4, -0, 2.5), testCount = c(3L, 1L, 1L, 2L), refCount = c(12, 20, 10, 8),
                   alpha = 0.05, independent = c(TRUE, TRUE, FALSE, FALSE), df = c(1, 1, 1, 2),
                   replicates = c(NA, 400, NA, 300), row.names = c("zero", "signal", "process", "formula"))

# What pandas' to_csv("d.csv") writes for the same frame, its index named so.
pandas_csv <- c(",noncentrality,testCount,refCount,alpha,independent,df,replicates",
                "zero,0.0,3,12,0.05,True,1,", "signal,4.0,1,20,0.05,True,1,400.0",
                "process,-0.0,1,10,0.05,False,1,", "formula,2.5,2,8,0.05,False,2,300.0")

statistics_of <- function(summary) setdiff(names(summary), names(cell))

test_that("files of write.csv and to_csv, read by read.csv, give pvrank-study's table", {
  study <- cli("PVRANK_STUDY")
  files <- c(r = tempfile(fileext = ".csv"), pandas = tempfile(fileext = ".csv"))
  on.exit(unlink(files))
  write.csv(grid, files[["r"]])
  writeLines(pandas_csv, files[["pandas"]])
  for (file in files) {
    out <- tempfile(fileext = ".csv")
    got <- run_cli(study, c("-q", "-r", "200", "-s", "3", "-o", out, file))
    expect_identical(got$status, 0L)
    # The labels as a column X of both, or as the row names of both.
    for (row_names in list(NULL, 1)) {
      table <- read.csv(out, row.names = row_names)
      summary <- pvrank_study(read.csv(file, row.names = row_names), 200, seed = 3)$summary
      for (name in statistics_of(summary)) table[[name]] <- as(table[[name]], typeof(summary[[name]]))
      expect_identical(summary, table)
      expect_identical(summary$replicates, c(200, 400, 200, 300))
    }
    unlink(out)
  }
})

test_that("-0 is the cell of 0, and logicals written as text are logicals", {
  expect_identical(pvrank_study(grid, 200, seed = 3)$summary, pvrank_study(transform(grid, noncentrality = abs(noncentrality)),
                                                                           200, seed = 3)$summary)
  plain <- pvrank_study(cell, 100)$summary
  for (text in c("TRUE", "True", "true")) {
    given <- pvrank_study(transform(cell, independent = text), 100)$summary
    expect_identical(given$independent, text)
    expect_identical(given[statistics_of(given)], plain[statistics_of(plain)])
  }
})

test_that("NA replicates take the call's", {
  for (missing in list(NA, NA_integer_, NA_real_, NA_character_)) {
    d <- rbind(cell, transform(cell, refCount = 8))
    d$replicates <- c(300, missing)
    expect_identical(pvrank_study(d, 200)$summary$replicates, c(300, 200))
    expect_error(pvrank_study(d), "column replicates: empty, and no default number of replicates given", fixed = TRUE)
  }
})

test_that("messages name the row by its row name, or number when automatic", {
  bad <- rbind(cell, cell, transform(cell, alpha = -1))
  named <- bad
  rownames(named) <- c("a", "b", "c d")
  cases <- list(list(bad, "design row 3"), list(named, "design row 'c d'"),
                list(bad[c(3, 1), ], "design row 3"),
                list(named[3:2, ], "design row 'c d'"))
  for (case in cases) {
    expect_error(pvrank_study(case[[1]], 10), paste0(case[[2]], ": column alpha: alpha must not be negative: '-1'"),
                 fixed = TRUE)
  }
})
