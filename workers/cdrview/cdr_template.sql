-- The schema of the CDR viewer's database, copied for every PBX's new database file. The viewer
-- fills the tables and creates or drops their indexes through the worker.
PRAGMA page_size = 4096;

-- One call (or call leg) of the PBX's call-detail records.
CREATE TABLE EVENTS (
    ID INTEGER PRIMARY KEY,
    DATE INTEGER NOT NULL,       -- start, seconds since 1970 (UTC)
    YEAR INTEGER,
    MONTH INTEGER,
    DAY INTEGER,
    DAY_OF_WEEK INTEGER,
    HOUR INTEGER,
    TYPE TEXT,                   -- incoming, outgoing, internal, ...
    CLASS TEXT,                  -- local, national, international, mobile, ...
    "FROM" TEXT,
    FROM_GROUP TEXT,
    "TO" TEXT,
    TO_GROUP TEXT,
    COUNTRY TEXT,
    DURATION INTEGER,            -- seconds talked
    RING INTEGER,                -- seconds ringing
    BILL INTEGER,                -- billed seconds
    COST REAL,
    TAGS TEXT,
    NOTE TEXT
);

-- Per-day totals the viewer keeps for its charts.
CREATE TABLE EVENTS_STATS (
    DATE INTEGER PRIMARY KEY,    -- the day, seconds since 1970 (UTC) at midnight
    CALLS INTEGER,
    DURATION INTEGER,
    RING INTEGER,
    BILL INTEGER,
    COST REAL
);
