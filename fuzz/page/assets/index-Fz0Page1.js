document.getElementById("root").textContent = "fuzz page";
