"""Builds pandas DataFrames from the columns that the native module prepares.

The native module lays a result out column by column (a numpy array for a
uniformly numeric or boolean column, a list of Python values otherwise) and
calls :func:`dataframe`; pandas is imported only here, on first use.
"""

import datetime as _dt

import pandas as pd

_DURATION_KEYS = ("months", "days", "seconds")


def _datetime_column(values):
    # Dates (and timestamps beside them) as nanosecond datetimes. A value that
    # the nanosecond range cannot hold keeps the column as Python objects, so
    # nothing is lost or shifted.
    try:
        return pd.Series(pd.to_datetime(values), dtype="datetime64[ns]")
    except (pd.errors.OutOfBoundsDatetime, OverflowError, ValueError, TypeError):
        return pd.Series(values, dtype="object")


def _apply(values, dtype):
    if dtype is None:
        return values
    if dtype == "datetime64[ns]":
        return _datetime_column(values)
    if dtype == "object":
        return pd.Series(values, dtype="object")
    return pd.Series(values, dtype=dtype)


def _inferred_dtype(values):
    """The dtype the native module gives a result column of these Python
    values, for columns that come without one (a selection's frame): integers
    with nulls are nullable Int64, integers beside other values stay objects,
    and dates (with nulls or date-times) are datetimes."""
    ints = nulls = dates = others = False
    for v in values:
        if v is None:
            nulls = True
        elif isinstance(v, int) and not isinstance(v, bool):
            ints = True
        elif isinstance(v, _dt.datetime):
            pass
        elif isinstance(v, _dt.date):
            dates = True
        else:
            others = True
    if ints and not (others or dates):
        return "Int64" if nulls else None
    if ints:
        return "object"
    if dates and not others:
        return "datetime64[ns]"
    return None


def _is_duration(v):
    return (isinstance(v, dict) and tuple(v) == _DURATION_KEYS
            and all(isinstance(v[k], int) and not isinstance(v[k], bool) for k in _DURATION_KEYS))


def _durations_as_timedeltas(values):
    """A column whose every value is a duration of days and seconds (or null)
    as pandas Timedeltas; a duration counting months has no fixed length, so a
    column holding one keeps its dicts."""
    if not isinstance(values, list) or not values:
        return values
    seen = False
    for v in values:
        if v is None:
            continue
        if not _is_duration(v) or v["months"] != 0:
            return values
        seen = True
    if not seen:
        return values
    return pd.Series([pd.NaT if v is None else pd.Timedelta(days=v["days"], seconds=v["seconds"]) for v in values],
                     dtype="timedelta64[ns]")


def _columns_of_rows(rows, columns):
    names = list(dict.fromkeys(columns)) if columns is not None else []
    seen = set(names)
    for row in rows:
        for key in row:
            if key not in seen:
                seen.add(key)
                names.append(key)
    return {name: [row.get(name) for row in rows] for name in names}


def dataframe(data, columns=None, dtypes=None, native_dtypes=None):
    """A DataFrame from ``data``, a dict from column name to column values,
    or a list of row dicts (a key a row lacks is a missing cell there).

    ``columns`` gives the column order (a name may repeat; each occurrence
    shows the one column that ``data`` holds under it). ``native_dtypes``
    names, per column, the dtype the values must take (``None``: let pandas
    infer); without it, a list column takes the dtype the same values would
    have in a query's frame. ``dtypes`` names pandas dtypes to convert the
    built columns to. A column of durations without months becomes
    ``timedelta64[ns]``.
    """
    if isinstance(data, list):
        data = _columns_of_rows(data, columns)
    if columns is None:
        columns = list(data)
    else:
        columns = list(columns)
    inferred = native_dtypes is None and not dtypes
    native_dtypes = native_dtypes or {}
    built = {}
    for name in dict.fromkeys(columns):
        values = data[name]
        dtype = native_dtypes.get(name)
        if inferred and isinstance(values, list):
            dtype = _inferred_dtype(values)
        if dtype is None:
            values = _durations_as_timedeltas(values)
        built[name] = _apply(values, dtype)
    frame = pd.DataFrame(built, columns=list(built))
    if len(built) != len(columns):
        frame = frame.loc[:, columns]
    if dtypes:
        for name, dtype in dtypes.items():
            if dtype is not None and name in built:
                frame[name] = frame[name].astype(dtype)
    return frame
