-- A collaboration database from before the context plane: only the legacy tables, which
-- the stores use with numbered placeholders when public.zenk_context_ranges is absent.

CREATE TABLE public.repos (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  author_tag text NOT NULL,
  repo_name text NOT NULL,
  UNIQUE (author_tag, repo_name)
);

CREATE TABLE public.tasks (
  id text PRIMARY KEY,
  repo_id uuid,
  team_id text,
  task_branch text,
  status text,
  integrated_at bigint,
  updated_at bigint NOT NULL DEFAULT 0
);

CREATE TABLE public.regions (
  room_key text NOT NULL,
  client_id text NOT NULL,
  file_path text NOT NULL,
  ranges_json text NOT NULL,
  updated_at double precision NOT NULL,
  source_branch text,
  task_id text,
  task_name text,
  subtask_id text,
  subtask_name text,
  author_display_name text,
  implementation_id text,
  content_json text,
  ranges_with_types_json text,
  is_deleted integer NOT NULL DEFAULT 0,
  deleted_at double precision,
  PRIMARY KEY (room_key, client_id, file_path)
);

CREATE TABLE public.revision_log (
  id bigserial PRIMARY KEY,
  room_key text NOT NULL,
  version integer NOT NULL,
  client_id text NOT NULL,
  file_path text NOT NULL,
  operation_type text NOT NULL,
  operation_data text NOT NULL,
  timestamp double precision NOT NULL
);

CREATE TABLE public.user_marker_ranges (
  user_id text NOT NULL,
  repo_id uuid NOT NULL,
  file_path text NOT NULL,
  baseline_commit text,
  source_branch text,
  ranges_json text NOT NULL,
  ranges_with_types_json text,
  content_hash text,
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (user_id, repo_id, file_path)
);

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
