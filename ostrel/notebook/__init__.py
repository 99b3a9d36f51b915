"""Notebook front-end."""
