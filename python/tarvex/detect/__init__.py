"""Detection beside the engine's built-in patterns."""
