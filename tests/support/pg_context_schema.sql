-- Stand-in for the collaboration service's PostgreSQL schema: the tables, constraints
-- and functions the daemon's stores read, write and call, with the column types and
-- time units they expect. Everything lives in the schema public. The tables it shares
-- with a legacy database come first, from pg_shared_schema.sql.

-- A database with the context plane logs each operation with its repository.
ALTER TABLE public.revision_log ADD COLUMN repo_id uuid;

-- The context plane. Times are unix milliseconds unless a column says otherwise.
CREATE TABLE public.zenk_context_ranges (
  id bigserial PRIMARY KEY,
  repo_id uuid NOT NULL,
  room_key text NOT NULL,
  file_path text NOT NULL,
  owner_key text NOT NULL,
  range_kind text NOT NULL,
  task_id text,
  task_name text,
  subtask_id text,
  subtask_name text,
  source_branch text,
  author_display_name text,
  implementation_id text,
  ranges_json jsonb NOT NULL DEFAULT '[]'::jsonb,
  content_json jsonb,
  ranges_with_types_json jsonb,
  metadata jsonb NOT NULL DEFAULT '{}'::jsonb,
  is_deleted boolean NOT NULL DEFAULT FALSE,
  updated_at bigint NOT NULL,
  UNIQUE (repo_id, room_key, file_path, owner_key, range_kind)
);

CREATE TABLE public.zenk_context_room_heads (
  repo_id uuid NOT NULL,
  room_key text NOT NULL,
  latest_version integer NOT NULL,
  updated_at bigint NOT NULL,
  PRIMARY KEY (repo_id, room_key)
);

CREATE TABLE public.zenk_context_room_operations (
  id bigserial PRIMARY KEY,
  repo_id uuid NOT NULL,
  room_key text NOT NULL,
  version integer NOT NULL,
  client_id text NOT NULL,
  file_path text NOT NULL,
  operation_type text NOT NULL,
  operation_data jsonb NOT NULL,
  created_at double precision NOT NULL,  -- unix seconds
  UNIQUE (repo_id, room_key, version)
);

CREATE TABLE public.zenk_context_commands (
  id bigserial PRIMARY KEY,
  repo_id uuid NOT NULL,
  room_key text NOT NULL,
  command_type text NOT NULL,
  payload jsonb NOT NULL,
  client_id text,
  command_key text,
  room_version integer,
  source_event_id bigint,
  status text NOT NULL DEFAULT 'ready',
  created_at bigint NOT NULL,
  UNIQUE (repo_id, room_key, command_key)
);

CREATE TABLE public.zenk_context_conflicts (
  id bigserial PRIMARY KEY,
  repo_id uuid NOT NULL,
  room_key text NOT NULL,
  conflict_kind text NOT NULL,
  conflict_key text NOT NULL,
  file_path text,
  conflict_count integer NOT NULL DEFAULT 1,
  symbol text,
  primary_client_id text,
  secondary_client_id text,
  primary_actor text,
  secondary_actor text,
  resolution_method text,
  resolved_by_driver boolean NOT NULL DEFAULT FALSE,
  status text NOT NULL DEFAULT 'open',
  details jsonb,
  created_at bigint,
  updated_at bigint,
  resolved_at bigint,
  UNIQUE (repo_id, room_key, conflict_kind, conflict_key)
);

CREATE TABLE public.zenk_context_room_projection (
  repo_id uuid NOT NULL,
  room_key text NOT NULL,
  projection_version integer NOT NULL,
  digest_json jsonb,
  active_claim_count integer NOT NULL DEFAULT 0,
  active_writer_count integer NOT NULL DEFAULT 0,
  active_reader_count integer NOT NULL DEFAULT 0,
  pending_command_count integer NOT NULL DEFAULT 0,
  latest_event_id bigint,
  updated_at bigint NOT NULL,
  PRIMARY KEY (repo_id, room_key)
);

CREATE TABLE public.zenk_context_file_projection (
  repo_id uuid NOT NULL,
  room_key text NOT NULL,
  file_path text NOT NULL,
  projection_version integer NOT NULL,
  digest_json jsonb,
  active_claim_count integer NOT NULL DEFAULT 0,
  active_writer_count integer NOT NULL DEFAULT 0,
  active_reader_count integer NOT NULL DEFAULT 0,
  active_ranges_json jsonb,
  vacant_ranges_json jsonb,
  updated_at bigint NOT NULL,
  PRIMARY KEY (repo_id, room_key, file_path)
);

CREATE TABLE public.zenk_context_claims (
  id bigserial PRIMARY KEY,
  repo_id uuid NOT NULL,
  room_key text NOT NULL,
  claim_kind text NOT NULL,   -- 'region' or 'soft'
  status text NOT NULL DEFAULT 'active',
  claimant_id text NOT NULL,
  file_path text NOT NULL,
  start_line integer NOT NULL,
  end_line integer NOT NULL,
  task_id text,
  expires_at bigint,          -- NULL: no expiry
  created_at bigint NOT NULL
);

CREATE TABLE public.zenk_context_presence (
  repo_id uuid NOT NULL,
  room_key text NOT NULL,
  client_id text NOT NULL,
  status text NOT NULL,       -- 'active', 'idle', 'offline'
  updated_at bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (repo_id, room_key, client_id)
);

CREATE TABLE public.zenk_context_markers (
  id bigserial PRIMARY KEY,
  repo_id uuid NOT NULL,
  room_key text NOT NULL,
  marker_kind text NOT NULL,  -- 'entry' rows are insertion-marker offsets
  file_path text NOT NULL,
  target_client_id text,
  baseline_start integer,
  baseline_end integer,
  marker_id text,
  marker_rev integer,
  order_key integer,
  marker_offset integer,
  updated_at bigint NOT NULL
);

-- The repository of a room: the given id, else the task's repository, else the
-- repository named by the room key's author and repository fields.
CREATE FUNCTION public.resolve_collaboration_repo_id(p_repo_id uuid, p_room_key text, p_task_id text)
RETURNS text LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_id uuid;
BEGIN
  IF p_repo_id IS NOT NULL THEN
    RETURN p_repo_id::text;
  END IF;
  IF p_task_id IS NOT NULL AND p_task_id <> '' THEN
    SELECT t.repo_id INTO v_id FROM public.tasks t WHERE t.id = p_task_id AND t.repo_id IS NOT NULL;
    IF v_id IS NOT NULL THEN
      RETURN v_id::text;
    END IF;
  END IF;
  SELECT r.id INTO v_id FROM public.repos r
   WHERE r.author_tag = split_part(p_room_key, ':', 1)
     AND r.repo_name = split_part(p_room_key, ':', 2)
   LIMIT 1;
  RETURN v_id::text;
END;
$$;

-- Appends an operation under the room's next version. The head row is locked by the
-- upsert, so concurrent appends to one room take versions one after another.
CREATE FUNCTION public.zenk_append_context_room_operation(
  p_repo_id uuid, p_room_key text, p_client_id text, p_file_path text,
  p_operation_type text, p_operation_data jsonb, p_time_ms bigint)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  v_version integer;
BEGIN
  INSERT INTO public.zenk_context_room_heads AS h (repo_id, room_key, latest_version, updated_at)
  VALUES (p_repo_id, p_room_key, 1, p_time_ms)
  ON CONFLICT (repo_id, room_key)
  DO UPDATE SET latest_version = h.latest_version + 1, updated_at = EXCLUDED.updated_at
  RETURNING latest_version INTO v_version;

  INSERT INTO public.zenk_context_room_operations
    (repo_id, room_key, version, client_id, file_path, operation_type, operation_data, created_at)
  VALUES (p_repo_id, p_room_key, v_version, p_client_id, p_file_path, p_operation_type,
          COALESCE(p_operation_data, 'null'::jsonb), p_time_ms / 1000.0);
  RETURN v_version;
END;
$$;

-- Queues a command for the service's workers; a repeated command key within a room
-- queues nothing and answers NULL.
CREATE FUNCTION public.zenk_enqueue_context_command(
  p_repo_id uuid, p_room_key text, p_command_type text, p_payload jsonb,
  p_client_id text, p_command_key text, p_room_version integer, p_source_event_id bigint)
RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE
  v_id bigint;
BEGIN
  INSERT INTO public.zenk_context_commands
    (repo_id, room_key, command_type, payload, client_id, command_key, room_version, source_event_id,
     status, created_at)
  VALUES (p_repo_id, p_room_key, p_command_type, COALESCE(p_payload, 'null'::jsonb), p_client_id,
          NULLIF(p_command_key, ''), p_room_version, p_source_event_id, 'ready',
          (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::bigint)
  ON CONFLICT (repo_id, room_key, command_key) DO NOTHING
  RETURNING id INTO v_id;
  RETURN v_id;
END;
$$;
