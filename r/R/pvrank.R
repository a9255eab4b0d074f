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

# The engine's progress as a bar: progress's when installed, else
# txtProgressBar. Asked for, it shows on any standard error, a terminal or
# not, from the start, as the Python package's does.
progress_reporter <- function() {
  if (requireNamespace("progress", quietly = TRUE)) {
    bar <- progress::progress_bar$new(
      format = "pvrank study [:bar] :percent :chunks chunks, :left left", total = 1000,
      clear = TRUE, show_after = 0, stream = stderr(), force = TRUE)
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

# A digest of the study: per cell its design columns, its counts (the
# replicates) and every estimate as "value ± half its interval's width".
summary.pvrank_study <- function(object, ...) {
  s <- object$summary
  if (is.null(s)) stop("a shard's result has no summary: summarise with the run without shard")
  columns <- study_columns()
  digest <- s[design_columns(s)]
  for (name in intersect(columns$name[columns$kind == "count"], names(s))) digest[[name]] <- s[[name]]
  for (k in which(nzchar(columns$low) & columns$name %in% names(s))) {
    digest[[columns$name[k]]] <- estimate_text(s[[columns$name[k]]], s[[columns$low[k]]], s[[columns$high[k]]])
  }
  structure(digest, class = c("summary.pvrank_study", "data.frame"), level = object$provenance$level)
}

# Columns with one value in every cell are said once, above the table.
print.summary.pvrank_study <- function(x, ...) {
  cat(sprintf("pvrank study, %d cells: each estimate %s half the width of its %g interval\n", nrow(x),
              plus_minus(), attr(x, "level")))
  frame <- structure(x, class = "data.frame", level = NULL)
  same <- names(frame)[nrow(frame) > 1 & vapply(frame, function(v) length(unique(v)) == 1, TRUE)]
  same <- setdiff(same, names(frame)[!vapply(frame, is.atomic, TRUE)])
  if (length(same) > 0) cat("in every cell:", key_label(frame[same], 1), "\n")
  print(frame[setdiff(names(frame), same)], ...)
  invisible(x)
}

plus_minus <- function() if (isTRUE(l10n_info()[["UTF-8"]])) "\u00b1" else "+/-"

# The estimate to the precision of its interval: two significant digits of
# the half-width.
estimate_text <- function(value, low, high) {
  half <- (high - low) / 2
  vapply(seq_along(value), function(i) {
    if (is.na(value[i])) return(NA_character_)
    if (!is.finite(half[i]) || half[i] <= 0) return(format(signif(value[i], 4)))
    decimals <- max(0, 1 - floor(log10(half[i])))
    paste(formatC(value[i], format = "f", digits = decimals), plus_minus(),
          formatC(half[i], format = "f", digits = decimals))
  }, "")
}

as.data.frame.pvrank_study <- function(x, ...) x$summary

# Some of a study's cells, as a study: x[i, ] with i as for the summary's
# rows (numbers, names or logicals). The histogram and the record keep the
# chosen cells only, in the order chosen.
`[.pvrank_study` <- function(x, i, j, ...) {
  if (nargs() < 3 || !missing(j)) stop("a study is subset by its cells only: x[i, ]")
  if (is.null(x$summary)) stop("a shard's result has no cells: subset the run without shard")
  rows <- seq_len(nrow(x$summary))
  names(rows) <- rownames(x$summary)
  keep <- if (missing(i)) rows else unname(rows[i])
  if (anyNA(keep) || anyDuplicated(keep)) stop("cells must be rows of the summary, each at most once")
  kept <- x$cells %in% keep
  x$summary <- x$summary[keep, , drop = FALSE]
  x$histogram <- x$histogram[kept, , drop = FALSE]
  rownames(x$histogram) <- NULL
  x$cells <- match(x$cells[kept], keep)
  x$provenance$cells <- x$provenance$cells[keep]
  x
}

# The design's columns of a summary: all but the engine's own.
design_columns <- function(summary) setdiff(names(summary), study_columns()$name)

# Each row's group by the columns names (1, 2, ... in the order of their
# values), and the groups' values, one row each.
group_rows <- function(frame, names) {
  if (length(names) == 0) return(list(id = rep(1L, nrow(frame)), keys = frame[1, names, drop = FALSE]))
  keys <- unique(frame[names])
  keys <- keys[do.call(order, unname(as.list(keys))), , drop = FALSE]
  exact <- function(rows) do.call(paste, c(lapply(rows, function(v) if (is.double(v)) sprintf("%.17g", v) else
    as.character(v)), sep = "\r"))
  list(id = match(exact(frame[names]), exact(keys)), keys = keys)
}

# Whether column takes more than one value among the rows of one group of within.
varies_within <- function(frame, column, within) {
  id <- group_rows(frame, within)$id
  any(tapply(group_rows(frame, column)$id, id, function(values) length(unique(values)) > 1))
}

key_label <- function(keys, k) {
  paste(vapply(names(keys), function(name) {
    value <- keys[[name]][k]
    paste(name, "=", if (is.numeric(value)) format(value, digits = 6) else as.character(value))
  }, ""), collapse = ", ")
}

line_colours <- function(n) {
  if (n <= 8) grDevices::palette.colors(9)[-1][seq_len(n)] else grDevices::hcl.colors(n, "Dark 3")
}

plot.pvrank_study <- function(x, statistic = "mean_rank", against = NULL, by = NULL, facet = NULL, cell = NULL,
                              ...) {
  if (is.null(x$summary)) stop("a shard's result has nothing to draw: plot the run without shard")
  if (!is.null(cell)) return(invisible(plot_cell(x, cell, ...)))
  s <- x$summary
  if (nrow(s) == 0) stop("the study has no cells to draw")
  columns <- study_columns()
  numeric <- columns$name[columns$kind != "text"]
  if (!(length(statistic) == 1 && statistic %in% numeric)) {
    stop("statistic must be one of ", paste(numeric, collapse = ", "), ": ", deparse(statistic))
  }
  design <- design_columns(s)
  by <- as.character(by)
  facet <- as.character(facet)
  if (is.null(against)) {
    free <- setdiff(design, c(by, facet))
    varying <- Filter(function(name) length(unique(s[[name]])) > 1, free)
    against <- c(varying, free, design)[1]
  }
  named <- c(against, by, facet)
  for (name in named) if (!name %in% names(s)) stop("no column '", name, "' in the summary")
  if (anyDuplicated(named)) stop("a column is named twice among against, by and facet: ", paste(named, collapse = ", "))
  interval <- columns[columns$name == statistic, c("low", "high")]
  shown <- list(y = s[[statistic]], lo = if (nzchar(interval$low)) s[[interval$low]],
                hi = if (nzchar(interval$high)) s[[interval$high]],
                exact = if (statistic == "mean_rank") s$exact_mean_rank)
  groups <- plot_groups(s, design, against, by, facet)
  legend <- plot_legend(groups, shown$exact)
  range_y <- range(unlist(shown), na.rm = TRUE)
  # Room for the legend above the points.
  range_y[2] <- range_y[2] + min(1, 0.08 * length(legend$text)) * diff(range_y)
  xs <- s[[against]]
  levels_x <- sort(unique(xs))
  shown$at <- if (is.numeric(xs)) xs else match(xs, levels_x)
  count <- nrow(groups$panel$keys)
  if (count > 1) {
    wide <- min(count, 3)
    old <- graphics::par(mfrow = c(ceiling(count / wide), wide))
    on.exit(graphics::par(old))
  }
  ylab <- if (is.null(shown$lo)) statistic else sprintf("%s (%g interval)", statistic, x$provenance$level)
  for (p in seq_len(count)) {
    graphics::plot(range(shown$at), range_y, type = "n", xlab = against, ylab = ylab,
                   xaxt = if (is.numeric(xs)) "s" else "n", ...)
    if (!is.numeric(xs)) graphics::axis(1, at = seq_along(levels_x), labels = levels_x)
    if (length(facet)) graphics::title(main = key_label(groups$panel$keys, p))
    draw_lines(shown, groups$panel$id == p, groups)
    if (p == count && length(legend$text) > 0) {
      graphics::legend("topleft", legend$text, col = legend$col, pch = legend$pch, lty = legend$lty, bty = "n",
                       cex = 0.8)
    }
  }
  invisible(x)
}

# How a plot groups the cells: a panel for each value of facet, a colour for
# each value of by, and lines split by the design columns that none of
# against, by and facet names and that differ among the cells of one colour
# and panel: cells that differ in what the plot does not name are never
# joined. Each cell's colour, symbol and line type.
plot_groups <- function(s, design, against, by, facet) {
  apart <- Filter(function(name) varies_within(s, name, c(by, facet)), setdiff(design, c(against, by, facet)))
  same <- group_rows(s, c(facet, by, apart, against))$id
  copy <- integer(nrow(s))
  copy[order(same)] <- sequence(rle(sort(same))$lengths)
  if (any(copy > 1)) {  # a design that repeats a cell
    name <- "copy"
    while (name %in% names(s)) name <- paste0(name, "'")
    s[[name]] <- copy
    apart <- c(apart, name)
  }
  colour <- group_rows(s, if (length(by)) by else apart)
  style <- (group_rows(s, apart)$id - 1)
  list(panel = group_rows(s, facet), line = group_rows(s, c(by, apart)),
       col = line_colours(nrow(colour$keys))[colour$id], pch = c(19, 15, 17, 18, 1, 0, 2, 5)[style %% 8 + 1],
       lty = style %% 6 + 1)
}

# One entry for each line, when the lines need telling apart, and one for
# the exact means.
plot_legend <- function(groups, exact) {
  keys <- groups$line$keys
  first <- if (ncol(keys) > 0) match(seq_len(nrow(keys)), groups$line$id) else integer()
  legend <- list(text = vapply(seq_along(first), function(k) key_label(keys, k), ""), col = groups$col[first],
                 pch = groups$pch[first], lty = groups$lty[first])
  if (any(!is.na(exact))) {
    legend <- Map(c, legend, list("exact (null cells)", "black", 4, 0))
  }
  legend
}

# A panel's lines through its cells in order of x, with their intervals, and
# the exact means as crosses.
draw_lines <- function(shown, here, groups) {
  at <- shown$at
  cap <- 0.01 * diff(graphics::par("usr")[1:2])
  for (k in unique(groups$line$id[here])) {
    rows <- which(here & groups$line$id == k)
    rows <- rows[order(at[rows])]
    col <- groups$col[rows[1]]
    graphics::lines(at[rows], shown$y[rows], type = "b", col = col, pch = groups$pch[rows[1]],
                    lty = groups$lty[rows[1]])
    # Intervals as segments: arrows warn of those too short to draw.
    if (!is.null(shown$lo)) {
      ok <- rows[is.finite(shown$lo[rows]) & is.finite(shown$hi[rows])]
      ends <- c(shown$lo[ok], shown$hi[ok])
      graphics::segments(at[ok], shown$lo[ok], at[ok], shown$hi[ok], col = col)
      graphics::segments(at[ok] - cap, ends, at[ok] + cap, ends, col = col)
    }
  }
  known <- here & !is.na(if (is.null(shown$exact)) NA else shown$exact)
  if (any(known)) graphics::points(at[known], shown$exact[known], pch = 4)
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
