-- A collaboration database from before the context plane: only the legacy tables, which
-- the stores use with numbered placeholders when public.zenk_context_ranges is absent.
-- The tables it shares with a database with the context plane come first, from
-- pg_shared_schema.sql.

-- Legacy claims, marker offsets and sessions; times are unix seconds.
CREATE TABLE public.region_claims (
  id bigserial PRIMARY KEY,
  room_key text NOT NULL,
  client_id text NOT NULL,
  file_path text NOT NULL,
  start_line integer NOT NULL,
  end_line integer NOT NULL,
  task_id text,
  expires_at double precision,
  created_at double precision NOT NULL
);

CREATE TABLE public.soft_claims (
  id bigserial PRIMARY KEY,
  room_key text NOT NULL,
  client_id text NOT NULL,
  file_path text NOT NULL,
  start_line integer NOT NULL,
  end_line integer NOT NULL,
  task_id text,
  expires_at double precision,
  created_at double precision NOT NULL
);

CREATE TABLE public.insertion_marker_offset_entries (
  id bigserial PRIMARY KEY,
  room_key text NOT NULL,
  file_path text NOT NULL,
  target_client_id text,
  baseline_start integer,
  baseline_end integer,
  marker_id text,
  marker_rev integer,
  order_key integer,
  marker_offset integer,
  updated_at double precision NOT NULL
);

CREATE TABLE public.agent_sessions (
  id bigserial PRIMARY KEY,
  room_key text NOT NULL,
  client_id text,
  status text NOT NULL
);
