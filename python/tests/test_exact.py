"""The exact law of independent-reference cells, and a study filled from it."""

import warnings

import numpy as np
import pytest

import pvrank

SIGNAL = dict(noncentrality=4, testCount=2, refCount=30, alpha=0.05, independent=1, df=1)


def test_exact_law_is_the_null_law_at_noncentrality_zero():
    for alpha in (1, 0.05, 1e-9):
        np.testing.assert_allclose(pvrank.exact_law(0, 3, 12, alpha, 1), pvrank.null_law(3, 12), rtol=0, atol=1e-13)


def test_exact_law_agrees_with_the_simulation():
    law = pvrank.exact_law(4, 2, 30, 0.05, 1)
    assert law.shape == (31,) and abs(law.sum() - 1) < 1e-12
    ranks = pvrank.simulate(40000, 4, 2, 30, 0.05, 1, 1, 7)
    observed = np.bincount(ranks, minlength=31) / len(ranks)
    # Within 5 binomial errors, rank by rank.
    assert np.all(np.abs(observed - law) <= 5 * np.sqrt(law * (1 - law) / len(ranks)) + 1e-4)


def test_exact_law_refuses_what_pvrank_refuses():
    with pytest.raises(ValueError, match="alpha must not be negative"):
        pvrank.exact_law(4, 2, 30, -1, 1)
    with pytest.raises(TypeError):
        pvrank.exact_law("four", 2, 30, 0.05, 1)


def test_the_study_stands_beside_the_exact_law():
    summary = pvrank.study([SIGNAL], 3000, seed=2).summary
    law = pvrank.exact_law(4, 2, 30, 0.05, 1)
    assert summary["exact_mean_rank"][0] == pytest.approx(np.dot(np.arange(31), law), rel=1e-9)
    assert summary["exact_p_rank0"][0] == pytest.approx(law[0], rel=1e-9)
    p = summary["p_rank0"][0]
    assert summary["p_rank0_se"][0] == pytest.approx(np.sqrt(p * (1 - p) / 3000), rel=1e-12)
    assert abs(summary["mean_rank_z"][0]) < 4 and abs(summary["p_rank0_z"][0]) < 4


def test_exact_fills_independent_cells_and_runs_process_cells():
    design = [SIGNAL, dict(SIGNAL, independent=0)]
    result = pvrank.study(design, 500, exact=True)
    summary = result.summary
    assert list(summary["se_method"]) == ["exact", "overlapping_batch_means"]
    assert list(summary["replicates"]) == [0, 500]
    assert summary["mean_rank_lo"][0] == summary["mean_rank"][0] == summary["mean_rank_hi"][0]
    assert set(result.histogram["independent"]) == {0}
    with pytest.raises(TypeError, match="exact must be True or False"):
        pvrank.study(design, 500, exact="yes")


def test_the_grid_is_one_warning():
    design = [dict(SIGNAL, alpha=1e-12), dict(SIGNAL, alpha=1e-10), dict(SIGNAL, noncentrality=0, alpha=1e-12)]
    with pytest.warns(UserWarning, match=r"^design row 0: alpha 1e-12 is close to the 2\^-32 resolution.*and 1 more cell "):
        pvrank.study(design, 1, exact=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pvrank.study([SIGNAL], 1, exact=True)
