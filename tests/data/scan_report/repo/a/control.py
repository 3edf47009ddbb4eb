x = 'jailbreak"\\'  #   tarvex: ignore[SEC-002]
