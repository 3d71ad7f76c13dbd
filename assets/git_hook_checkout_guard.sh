if [ "${3:-}" = "0" ]; then
  # file checkout (not a branch switch) — don't rebuild
  if [ -x "$prev" ]; then exec "$prev" "$@"; fi
  exit 0
fi
