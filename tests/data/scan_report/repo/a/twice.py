jailbreak
jailbreak
  jailbreak  
