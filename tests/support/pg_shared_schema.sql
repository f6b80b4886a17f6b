-- The tables every collaboration database carries, with the context plane or without:
-- repositories, tasks, and the legacy regions, operation log and user-marker ranges.
-- The other schema files are loaded after this one.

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

