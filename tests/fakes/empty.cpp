// Keeps the fakes library non-empty while no fake is defined.
