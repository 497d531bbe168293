CREATE TABLE update_policy (id INTEGER PRIMARY KEY CHECK(id=1), mandatory INTEGER NOT NULL CHECK(mandatory IN (0,1)))
