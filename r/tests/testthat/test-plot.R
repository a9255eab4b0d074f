# Plots, checked by what they draw: R's record of the device's display list.

grid <- expand.grid(noncentrality = c(0, 3), refCount = c(5, 10, 20), independent = c(TRUE, FALSE))
result <- pvrank_study(data.frame(grid, testCount = 2, alpha = 0.05, df = 1), 400, seed = 5, jobs = 2)

# Per panel (by its title) the lines drawn, each as list(x, y) under its
# legend label; the intervals drawn (x, low, high); the points drawn alone;
# and the warnings raised while drawing.
drawn <- function(draw) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  warned <- character()
  withCallingHandlers(draw(), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  panels <- list()
  legend <- character()
  marks <- NULL
  for (item in grDevices::recordPlot()[[1]]) {
    routine <- item[[2]][[1]]$name
    a <- item[[2]][-1]
    n <- length(panels)
    # A legend draws its entries' points just before their texts.
    if (!is.null(marks) && !identical(routine, "C_text")) marks <- NULL
    if (identical(routine, "C_plot_new")) {
      panels[[n + 1]] <- list(title = "", lines = list(), intervals = NULL, points = NULL)
    } else if (identical(routine, "C_title") && !is.null(a[[1]])) {
      panels[[n]]$title <- a[[1]]
    } else if (identical(routine, "C_plotXY") && a[[2]] %in% c("b", "h")) {
      panels[[n]]$lines <- c(panels[[n]]$lines, list(list(x = a[[1]]$x, y = a[[1]]$y, style = paste(a[[5]], a[[3]]))))
    } else if (identical(routine, "C_plotXY") && a[[2]] == "p") {
      marks <- list(x = a[[1]]$x, y = a[[1]]$y, style = paste(a[[5]], a[[3]]))
      panels[[n]]$points <- rbind(panels[[n]]$points, data.frame(x = marks$x, y = marks$y))
    } else if (identical(routine, "C_text") && !is.null(marks)) {
      if (length(marks$style) == length(a[[2]])) legend <- c(legend, stats::setNames(a[[2]], marks$style))
      panels[[n]]$points <- utils::head(panels[[n]]$points, -length(marks$x))
    } else if (identical(routine, "C_segments")) {
      vertical <- a[[1]] == a[[3]] & a[[2]] != a[[4]]
      panels[[n]]$intervals <- rbind(panels[[n]]$intervals,
                                     data.frame(x = a[[1]], lo = a[[2]], hi = a[[4]])[vertical, ])
    }
  }
  titles <- vapply(panels, function(p) p$title, "")
  lines <- lapply(panels, function(p) {
    named <- lapply(p$lines, function(l) l[c("x", "y")])
    names(named) <- vapply(p$lines, function(l) if (l$style %in% names(legend)) legend[[l$style]] else "", "")
    named[order(names(named))]
  })
  points <- do.call(rbind, lapply(panels, `[[`, "points"))
  list(lines = stats::setNames(lines, titles), intervals = do.call(rbind, lapply(panels, `[[`, "intervals")),
       points = if (NROW(points) > 0) points, warnings = warned)
}

# One line per combination of the columns lines, in each panel of the
# columns facet, through its cells in order of x; labelled as the plot labels.
expected <- function(s, statistic, x, facet, lines) {
  label <- function(rows, names) {
    paste(vapply(names, function(n) paste(n, "=", format(rows[[n]][1], digits = 6)), ""), collapse = ", ")
  }
  split_by <- function(rows, names) {
    if (length(names) == 0) list(rows) else unname(split(rows, rows[names], drop = TRUE))
  }
  panels <- lapply(split_by(s, facet), function(panel) {
    drawn <- lapply(split_by(panel, lines), function(rows) {
      rows <- rows[order(rows[[x]]), ]
      list(x = as.numeric(rows[[x]]), y = rows[[statistic]])
    })
    names(drawn) <- vapply(split_by(panel, lines), label, "", lines)
    drawn[order(names(drawn))]
  })
  names(panels) <- vapply(split_by(s, facet), label, "", facet)
  panels[order(names(panels))]
}

test_that("a plot table: lines split by unnamed columns, several by columns, facets, a subset", {
  null <- result[result$summary$independent, ]
  cases <- list(
    # by names noncentrality only: independent still splits the lines.
    list(study = result, args = list("p_rank0", against = "refCount", by = "noncentrality"),
         facet = character(), lines = c("noncentrality", "independent")),
    list(study = result, args = list("mean_rank", against = "refCount", by = c("independent", "noncentrality")),
         facet = character(), lines = c("independent", "noncentrality")),
    list(study = result, args = list("p_rank0", against = "refCount", by = "independent", facet = "noncentrality"),
         facet = "noncentrality", lines = "independent"),
    list(study = result, args = list("mean_rank", against = "refCount", facet = c("noncentrality", "independent")),
         facet = c("noncentrality", "independent"), lines = character()),
    # In the subset independent no longer varies: one line per noncentrality.
    list(study = null, args = list("p_rank0", against = "refCount", by = "noncentrality"),
         facet = character(), lines = "noncentrality"),
    list(study = null, args = list("p_rank0", by = "noncentrality"), facet = character(), lines = "noncentrality")
  )
  for (case in cases) {
    got <- drawn(function() do.call(plot, c(list(case$study), case$args)))
    s <- case$study$summary
    statistic <- case$args[[1]]
    want <- expected(s, statistic, "refCount", case$facet, case$lines)
    expect_identical(got$lines[order(names(got$lines))], want)
    expect_identical(got$warnings, character())
    # Every cell's interval, and nothing else.
    intervals <- s[c("refCount", paste0(statistic, c("_lo", "_hi")))]
    expect_setequal(do.call(paste, got$intervals), do.call(paste, unname(intervals)))
  }
})

test_that("null cells' exact mean ranks are drawn as points", {
  got <- drawn(function() plot(result, "mean_rank", against = "refCount", by = c("noncentrality", "independent")))
  null <- result$summary[!is.na(result$summary$exact_mean_rank), ]
  expect_setequal(paste(got$points$x, got$points$y), paste(null$refCount, null$exact_mean_rank))
})

test_that("a design that repeats a cell draws the copies apart", {
  design <- data.frame(noncentrality = 0, testCount = 2, refCount = c(5, 10, 5), alpha = 0.05, independent = 1, df = 1)
  got <- drawn(function() plot(pvrank_study(design, 300, jobs = 1), "p_rank0"))
  expect_identical(names(got$lines[[1]]), c("copy = 1", "copy = 2"))
  expect_identical(lengths(lapply(got$lines[[1]], `[[`, "x")), c(`copy = 1` = 2L, `copy = 2` = 1L))
})

test_that("a cell's histogram, also of a subset, against its exact law where it is known", {
  share <- function(study, k) {
    rows <- study$histogram[study$cells == k, ]
    list(x = as.numeric(rows$rank), y = rows$count / sum(rows$count))
  }
  sub <- result[c(6, 1), ]
  law <- pvrank_null_law(2, 5)
  for (case in list(list(study = result, cell = 1, law = law), list(study = result, cell = 12, law = NULL),
                    list(study = sub, cell = 1, law = pvrank_exact_law(3, 2, 20, 0.05, 1)),
                    list(study = sub, cell = "1", law = law))) {
    got <- drawn(function() plot(case$study, cell = case$cell))
    position <- if (is.character(case$cell)) match(case$cell, rownames(case$study$summary)) else case$cell
    expect_identical(got$lines[[1]][[1]], share(case$study, position))
    expect_equal(got$points$y, case$law, tolerance = 1e-12)
    expect_identical(got$warnings, character())
  }
  # The subset's second cell is the study's first.
  expect_identical(share(sub, 2), share(result, 1))
})

test_that("a subset is a study of the chosen cells", {
  sub <- result[result$summary$refCount > 5, ]
  expect_s3_class(sub, "pvrank_study")
  expect_identical(sub$summary, result$summary[result$summary$refCount > 5, ])
  expect_identical(length(sub$provenance$cells), nrow(sub$summary))
  expect_identical(sum(sub$histogram$count), sum(sub$summary$replicates))
  for (bad in list(quote(result[1]), quote(result[1, 2]), quote(result[c(1, 1), ]), quote(result["nope", ]))) {
    expect_error(eval(bad), "subset by its cells only|each at most once")
  }
})

test_that("plots refuse what they cannot draw", {
  expect_error(plot(result, "se_method"), "statistic must be one of")
  expect_error(plot(result, against = "nope"), "no column 'nope' in the summary")
  expect_error(plot(result, against = "refCount", by = "refCount"), "named twice")
  expect_error(plot(result[result$summary$refCount > 99, ]), "no cells to draw")
})
