# Refusals from the engine are raised again as errors of the user's call.
refusing <- function(call, expr) {
  tryCatch(expr, error = function(e) stop(simpleError(conditionMessage(e), call)))
}

pvrank_simulate <- function(runs, noncentrality, test_count, ref_count, alpha,
                            independent, df, seed) {
  refusing(sys.call(), simulate_run(runs, noncentrality, test_count, ref_count,
                                    alpha, independent, df, seed))
}

pvrank_null_law <- function(test_count, ref_count) {
  refusing(sys.call(), null_law(test_count, ref_count))
}

pvrank_exact_law <- function(noncentrality, test_count, ref_count, alpha, df) {
  refusing(sys.call(), exact_law(noncentrality, test_count, ref_count, alpha, df))
}

# The engine's progress as a bar: progress's when installed, else txtProgressBar.
progress_reporter <- function() {
  if (requireNamespace("progress", quietly = TRUE)) {
    bar <- progress::progress_bar$new(
      format = "pvrank study [:bar] :percent :chunks chunks, :left left", total = 1000,
      clear = TRUE, show_after = 0.5, stream = stderr())
    list(
      update = function(done, chunks, left) {
        bar$update(min(done, 1), tokens = list(chunks = chunks, left = left))
      },
      close = function() if (!bar$finished) bar$terminate())
  } else {
    bar <- utils::txtProgressBar(min = 0, max = 1, style = 3, file = stderr())
    list(update = function(done, chunks, left) utils::setTxtProgressBar(bar, min(done, 1)),
         close = function() close(bar))
  }
}

clock_text <- function(seconds) {
  if (!is.finite(seconds) || seconds >= 360000) return("--:--")
  s <- round(seconds)
  if (s >= 3600) sprintf("%d:%02d:%02d", s %/% 3600, s %/% 60 %% 60, s %% 60)
  else sprintf("%d:%02d", s %/% 60, s %% 60)
}

# A design column as the engine reads it: plain numbers, logicals and text
# as they are; factors by their labels; dates and other classes as the text
# write.csv would give them.
plain_column <- function(column) {
  if (is.factor(column)) return(as.character(column))
  if (!is.null(attr(column, "class")) && is.atomic(column)) return(as.character(column))
  column
}

pvrank_study <- function(design, replicates = NULL, seed = 1, jobs = NULL, burn_in = NULL,
                         level = 0.95, checkpoint = NULL, shard = NULL,
                         require_complete = FALSE, progress = interactive(),
                         target = NULL, max_replicates = NULL, exact = FALSE) {
  call <- sys.call()
  if (!is.data.frame(design)) {
    stop(simpleError("design must be a data.frame", call))
  }
  if (!(isTRUE(progress) || isFALSE(progress))) {
    stop(simpleError("progress must be TRUE or FALSE", call))
  }
  if (!is.null(checkpoint) && is.character(checkpoint) && length(checkpoint) == 1 && !is.na(checkpoint)) {
    checkpoint <- path.expand(checkpoint)
  }
  # The row names go along: messages name a row by its own.
  columns <- structure(lapply(design, plain_column), row.names = attr(design, "row.names"))
  report <- NULL
  if (progress) {
    bar <- progress_reporter()
    on.exit(bar$close(), add = TRUE)
    report <- function(stage, chunks_done, chunks_total, cost_done, cost_total, seconds_left) {
      bar$update(if (cost_total > 0) cost_done / cost_total else 1,
                 sprintf("%.0f/%.0f", chunks_done, chunks_total), clock_text(seconds_left))
    }
  }
  options <- list(replicates = replicates, seed = seed, jobs = jobs, burn_in = burn_in, level = level,
                  checkpoint = checkpoint, shard = shard, target = target, max_replicates = max_replicates)
  found <- refusing(call, study_run(columns, options, require_complete, exact, report,
                                    as.character(utils::packageVersion("pvrank"))))
  # Cells whose rank law the 2^-32 grid changes, named as pvrank-study names them.
  for (text in found$warnings) warning(simpleWarning(text, call))
  if (!is.null(found$error)) {
    # The engine's category as the condition's class: pvrank_usage, pvrank_store, ...
    stop(structure(class = c(paste0("pvrank_", found$error$category), "pvrank_error", "simpleError", "error",
                             "condition"),
                   list(message = found$error$message, call = call)))
  }
  result <- list(summary = NULL, histogram = NULL, provenance = NULL, chunks = found$chunks,
                 shard = if (!is.null(shard)) as.numeric(shard), checkpoint = checkpoint)
  if (!is.null(found$summary)) {
    # The design as given, but its replicates column: the summary has its own.
    kept <- design
    if (!is.null(found$replicates_column)) kept <- kept[-found$replicates_column]
    summary <- kept
    for (name in names(found$summary)) summary[[name]] <- found$summary[[name]]
    histogram <- kept[found$histogram$cell, , drop = FALSE]
    rownames(histogram) <- NULL
    histogram$rank <- found$histogram$rank
    histogram$count <- found$histogram$count
    result$summary <- summary
    result$histogram <- histogram
    result$provenance <- found$provenance
    result$cells <- found$histogram$cell
  }
  structure(result, class = "pvrank_study")
}

print.pvrank_study <- function(x, ...) {
  if (is.null(x$summary)) {
    cat(sprintf("pvrank study: shard %g of %g ran %g of %g chunks into '%s'; pvrank_study() without shard summarises\n",
                x$shard[1], x$shard[2], x$chunks[["run"]], x$chunks[["total"]], x$checkpoint))
  } else {
    print(x$summary, ...)
  }
  invisible(x)
}

summary.pvrank_study <- function(object, ...) object$summary

as.data.frame.pvrank_study <- function(x, ...) x$summary

# The design's columns of a summary: those before the statistics.
design_columns <- function(summary) {
  names(summary)[seq_len(ncol(summary) - length(statistic_names()))]
}
statistic_names <- function() study_columns()$name

plot.pvrank_study <- function(x, statistic = "mean_rank", against = NULL, by = NULL, cell = NULL, ...) {
  if (is.null(x$summary)) stop("a shard's result has nothing to draw: plot the run without shard")
  if (!is.null(cell)) return(invisible(plot_cell(x, cell, ...)))
  s <- x$summary
  numeric <- with(study_columns(), name[kind != "text"])
  if (!(length(statistic) == 1 && statistic %in% numeric)) {
    stop("statistic must be one of ", paste(numeric, collapse = ", "), ": ", deparse(statistic))
  }
  if (is.null(against)) {
    varying <- Filter(function(name) length(unique(s[[name]])) > 1, design_columns(s))
    against <- if (length(varying) > 0) varying[1] else design_columns(s)[1]
  }
  for (name in c(against, by)) if (!name %in% names(s)) stop("no column '", name, "' in the summary")
  lo <- s[[paste0(statistic, "_lo")]]
  hi <- s[[paste0(statistic, "_hi")]]
  y <- s[[statistic]]
  xs <- s[[against]]
  at <- if (is.numeric(xs)) xs else match(xs, unique(xs))
  groups <- if (is.null(by)) rep("all", nrow(s)) else as.character(s[[by]])
  levels <- unique(groups)
  colours <- grDevices::palette.colors(max(length(levels), 2))[seq_along(levels)]
  range_y <- range(c(y, lo, hi, if (statistic == "mean_rank") s$exact_mean_rank), na.rm = TRUE)
  # Room for the legend above the points.
  range_y[2] <- range_y[2] + 0.25 * diff(range_y)
  level <- x$provenance$level
  graphics::plot(at, y, type = "n", xlab = against, ylim = range_y, xaxt = if (is.numeric(xs)) "s" else "n",
                 ylab = if (is.null(lo)) statistic else sprintf("%s (%g interval)", statistic, level), ...)
  if (!is.numeric(xs)) graphics::axis(1, at = seq_along(unique(xs)), labels = unique(xs))
  for (k in seq_along(levels)) {
    rows <- which(groups == levels[k])
    rows <- rows[order(at[rows])]
    graphics::lines(at[rows], y[rows], type = "b", pch = 19, col = colours[k])
    if (!is.null(lo)) {
      ok <- rows[is.finite(lo[rows]) & is.finite(hi[rows]) & hi[rows] > lo[rows]]
      if (length(ok) > 0) {
        graphics::arrows(at[ok], lo[ok], at[ok], hi[ok], angle = 90, code = 3, length = 0.04, col = colours[k])
      }
    }
  }
  legend_text <- if (is.null(by)) character() else paste(by, "=", levels)
  legend_col <- if (is.null(by)) character() else colours
  legend_pch <- rep(19, length(legend_text))
  if (statistic == "mean_rank" && any(!is.na(s$exact_mean_rank))) {
    graphics::points(at, s$exact_mean_rank, pch = 4)
    legend_text <- c(legend_text, "exact (null cells)")
    legend_col <- c(legend_col, "black")
    legend_pch <- c(legend_pch, 4)
  }
  if (length(legend_text) > 0) graphics::legend("topleft", legend_text, col = legend_col, pch = legend_pch, bty = "n")
  invisible(x)
}

plot_cell <- function(x, cell, ...) {
  s <- x$summary
  position <- if (is.character(cell)) match(cell, rownames(s)) else cell
  if (length(position) != 1 || is.na(position) || position < 1 || position > nrow(s)) {
    stop("cell must be a row number or row name of the summary: ", deparse(cell))
  }
  rows <- x$cells == position
  ranks <- x$histogram$rank[rows]
  share <- x$histogram$count[rows] / sum(x$histogram$count[rows])
  # The cell's parameters as its chunks ran them.
  arguments <- x$provenance$cells[[position]]$chunks[[1]]$pvrank
  test_count <- as.integer(arguments[3])
  ref_count <- as.integer(arguments[4])
  law <- if (!is.na(s$exact_mean_rank[position])) pvrank_null_law(test_count, ref_count)
  title <- sprintf("cell %s: testCount %d, refCount %d", cell, test_count, ref_count)
  if (!is.null(law)) title <- sprintf("%s; goodness of fit p = %.3g", title, s$null_gof_p[position])
  top <- max(share, law)
  graphics::plot(ranks, share, type = "h", lwd = 6, lend = 1, col = "steelblue", xlab = "rank",
                 ylab = "share of replicates", ylim = c(0, top), main = title,
                 xlim = range(c(ranks, if (!is.null(law)) c(0, ref_count))), ...)
  labels <- sprintf("simulated (%.0f replicates)", s$replicates[position])
  if (!is.null(law)) {
    graphics::points(seq_along(law) - 1, law, pch = 19, cex = 0.7)
    labels <- c(labels, "exact null law")
  }
  graphics::legend("topright", labels, col = c("steelblue", "black")[seq_along(labels)],
                   lwd = c(6, NA)[seq_along(labels)], pch = c(NA, 19)[seq_along(labels)], bty = "n")
  x
}
