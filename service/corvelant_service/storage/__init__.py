"""Where the service keeps its records: SQLite on one machine, PostgreSQL
when several service processes share them."""
