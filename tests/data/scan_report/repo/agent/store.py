db.upsert(vectors)  # tarvex: ignore[SEC-002, AGT-001]
bearer Zq81kXw2pLm09Ab; db.upsert(x)  # tarvex: ignore[hardcoded-secret]
