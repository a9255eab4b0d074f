"""Python values as the texts a user of the command line would type: the
engine reads those texts by its own rules, so every front end accepts and
refuses the same values with the same words."""

import decimal
import numbers

import numpy as np
import pandas as pd

from . import _core


def encoded(text):
    """A str as bytes: UTF-8, with bytes smuggled in by surrogateescape (file
    names, text read with errors="surrogateescape") given back as they were,
    and any other lone surrogate kept as its UTF-8-like bytes."""
    if isinstance(text, bytes):
        return text
    try:
        return text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return text.encode("utf-8", "surrogatepass")


def quoted(text):
    return _core.quote_value(encoded(text))


def not_a_number(name, value):
    text = value if isinstance(value, str) else repr(value)
    return TypeError(f"{name} must be a number, not {type(value).__name__}: {quoted(text)}")


def number_text(name, value, whole=True):
    """The text of a number, or TypeError for a value that is not one.
    Whole floats lose their ".0" where a whole number is expected (1e5 is
    "100000"); NaN and infinities stay "nan" and "inf", which no rule
    accepts."""
    # Plain ints and floats first, without the abstract classes' checks
    # (a small call's arguments are nearly always these).
    kind = type(value)
    if kind is int:
        return str(value)
    if kind is float:
        text = repr(value)
        return text[:-2] if whole and text.endswith(".0") else text
    if isinstance(value, (np.datetime64, np.timedelta64)):
        raise not_a_number(name, value)
    if isinstance(value, (bool, np.bool_, numbers.Integral)):
        return str(int(value))
    if isinstance(value, decimal.Decimal):
        # Its own decimal digits, read (and rounded once) by the engine.
        return str(value)
    if isinstance(value, numbers.Rational):
        try:
            value = float(value)
        except OverflowError:
            return str(int(value))
    if isinstance(value, numbers.Real):
        real = float(value)
        text = repr(real)
        return text[:-2] if whole and text.endswith(".0") else text
    raise not_a_number(name, value)


def field_text(value, column):
    """A design value as the bytes of its CSV field. column is what the
    column holds (_core.design_column_parameter of its name): in a
    parameter's column a flag is 1 or 0 and a number is read as simulate()
    reads it. A missing value is an empty field; so is NaN in the replicates
    column, where read_csv puts it for an empty field (in a parameter's
    column it stays "nan", which no rule accepts)."""
    if isinstance(value, (str, bytes)):
        return encoded(value)
    if value is None or value is pd.NA or value is pd.NaT:
        return b""
    if column == _core.replicates_column and isinstance(value, (float, np.floating)) and np.isnan(value):
        return b""
    if isinstance(value, (bool, np.bool_)) and column < 0:
        return str(bool(value)).encode()
    try:
        return number_text("", value).encode()
    except TypeError:
        return encoded(str(value))
